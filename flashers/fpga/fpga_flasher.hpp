#pragma once
// Writes an FPGA configuration image into the SPI flash from which the FPGA loads itself, through
// the pins of the board's FTDI chip: holds the FPGA in reset, erases the 64 KiB sectors the image
// needs, programs it page by page, reads it back and pulses the reset so that the FPGA boots from
// the new image. Cannot be cancelled.
#include <map>
#include <string>
#include <string_view>

#include "config/download.hpp"
#include "flashers/fpga/ftdi_flash.hpp"
#include "flashers/iflasher.hpp"

class FpgaFlasher : public IFlasher {
 public:
  static constexpr std::string_view verify_failed_text = "Verify failed";
  // The FPGA reads its configuration with every byte's bit order reversed.
  static constexpr FtdiFlash::BitOrder bit_order = FtdiFlash::BitOrder::Reversed;

  // An empty location takes the first chip with these ids. `image` is what the file entry says the
  // image file holds (its "md5" and "sha256"); an entry that gives neither is not checked here.
  // Opens nothing yet.
  FpgaFlasher(int vid, int pid, int interface, std::string location, ExpectedDigests image = {});

  // True once the image is in the flash and the FPGA has been restarted. The file is read once;
  // its digests are checked, and the flash programmed and verified, on the bytes read. Every
  // failure is an Error of the phase last reported: "Verifying: Verify failed" when the flash does
  // not hold the image, the programmer's text for chip and file failures ("Initializing: Can't
  // find FTDI USB device for key 1-4", "Programming: ..."). An image that cannot be read whole,
  // that does not match its digests, that is empty or all 0xFF or larger than the flash, and a
  // flash that does not answer, are refused as "Checking: ..." before anything is erased.
  bool flash(const std::string& path, const CancelToken& cancel) override;

 private:
  void on_progress(FtdiFlash::State state, int done, int total);
  bool run(const std::string& path);

  int m_vid;
  int m_pid;
  int m_interface;
  std::string m_location;
  ExpectedDigests m_image;
  int m_progress_base = 0;
  // Per mille of the whole run that each phase takes.
  std::map<FtdiFlash::State, int> m_weights;
};
