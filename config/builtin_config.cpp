#include "config/builtin_config.hpp"

#ifdef KORVEX_CATALOGUE_KEY_INC
#include "config/signature.hpp"
#endif

#ifndef KORVEX_CONFIG_URL
#error "KORVEX_CONFIG_URL must name the web configuration document"
#endif

namespace {

constexpr char builtin_text[] = R"json({
  /* the things which are required for offline operation */
  "toolname": "Korvex Updater",
  "pages": [
    {
      "id": "greeting",
      "type": "html",
      "title": "Step 1 of 3: Connect device",
      "text": [
        "<p><br/>This wizard helps you to update your device to the latest firmware. Before continuing, please make sure that:</p><p/>",
        "<ul><li><b>USB</b> is connected</li><li><b>Network</b> (e.g. DANTE Primary - if any) is connected</li><li><b>Power</b> is switched on</li></ul>"
      ]
    },
    { "id": "versions", "type": "versions", "title": "Step 2 of 3: Select firmware package" },
    { "id": "programming", "type": "programming", "title": "Step 3 of 3: Please wait while the device is updated" }
  ],
  "autoconnect": [
    {
      "id": "uart-*",
      "type": "ftdi",
      "params": { "vid": "0x0403", "pid": "0x6010", "interface": "*", "timeout": "1000" },
      "hint": "Looking for USB devices..."
    },
    {
      "id": "net-discovery",
      "type": "mdns",
      "params": { "SRV": "_netaudio-cmc._udp.local", "TXT": { "mf": "Korvex" }, "timeout": "3000" },
      "hint": "Looking for network devices..."
    }
  ],
  // values from web may override the above ones
  "#include": [ ")json" KORVEX_CONFIG_URL R"json(" ]
})json";

#ifdef KORVEX_CATALOGUE_KEY_INC
// The maker's public key, when the program is built with one: every web document must then be
// signed by it. Set before main, so that no document can be fetched before it is in force.
constexpr char catalogue_key_pem[] =
#include KORVEX_CATALOGUE_KEY_INC
    ;
[[maybe_unused]] const bool catalogue_key_set = (set_catalogue_key(CatalogueKey(catalogue_key_pem)), true);
#endif

}  // namespace

std::string_view builtin_config_text() { return builtin_text; }
