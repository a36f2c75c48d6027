#pragma once
// The firmware catalogue: a model's packages filtered by the device's hardware revisions, the
// device members that constrain them, and the one version order of the updater.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class ConfigDocument;

// The device's firmware set: a copy of its model's "firmware" object (version -> package) without
// the file entries whose "hw_constraint" the device does not meet, and without the components and
// packages left empty by that. Null when the device's "model" is "" or the model has no firmware
// object. Resolves the model's catalogue entry completely on first use.
nlohmann::json compatible_firmware(ConfigDocument& config, const nlohmann::json& device);

// The device member names that any "hw_constraint" of the model's firmware names, in ascending
// byte order without duplicates.
std::vector<std::string> hw_constraint_keys(ConfigDocument& config, const std::string& model);

// The hw_constraint_keys of every model of the catalogue, for the model override, with the
// entries resolved by ConfigDocument::resolve_devices: one resolution for all models, so at most
// max_included_documents documents in all and one deadline. A model that those limits left
// unresolved gets the keys of its entry as it stands, without a fetch. keep_going is asked before
// every document and during every transfer (on the calling thread); false raises TransferCancelled.
std::map<std::string, std::vector<std::string>> catalogue_constraint_keys(
    ConfigDocument& config, const std::function<bool()>& keep_going = {});

// -1, 0 or 1 as a is older than, the same as or newer than b. Texts are read as alternating runs of
// digits (compared as numbers) and other bytes; "1.0-rc1" is older than "1.0".
int compare_versions(const std::string& a, const std::string& b);

// The package versions of a firmware set, newest first; the first is the latest.
std::vector<std::string> sorted_versions(const nlohmann::json& firmware);
