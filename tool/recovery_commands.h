// The fingerprint (-N) and recovery (-U -t RECOVER) commands: they reach a
// device whose firmware no longer starts through its processor's boot ROM.
//   LPC: the UART ISP of the boot ROM reads the chip's four identification
//        words and rewrites the whole flash from the firmware file.
//   i.MX: the serial download protocol of the boot ROM (USB HID, or a serial
//        port) places a live loader in RAM and starts it; the live loader
//        then shows up as an ordinary device of the family on USB, which
//        gives the words (SystemClass option 39) and takes the firmware
//        through the ordinary firmware transfer.
// Every function runs on the main thread with the run's context, reports on
// the display and never lets an exception escape.
#ifndef GRIDVAULT_TOOL_RECOVERY_COMMANDS_H
#define GRIDVAULT_TOOL_RECOVERY_COMMANDS_H

#include <string>
#include <vector>

#include "gridvault/Module.h"
#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "tool/bird_file.h"
#include "tool/display.h"
#include "tool/flasher_app.h"

// chipFamily values written by getChipFingerprint.
enum : u8 { CHIP_FAMILY_IMX = 1, CHIP_FAMILY_LPC = 2 };

// The serial number a live loader answers to, also used when none is given.
constexpr u32 kLiveLoaderSerial = 0xBAFEEDCA;
// Where a live loader starts when its file names no start address (type 5).
constexpr u32 kLiveLoaderStart = 0x20000400;
// The i.MX boot ROM's USB HID ids.
constexpr u16 kImxRomVendorId = 0x1FC9;
constexpr u16 kImxRomProductId = 0x0130;
// The ISP rate of recovery: its synchronisation and its flash write.
constexpr u32 kRecoveryIspBaud = 115200;
// The RAM buffer of the ISP flash write and the largest chunk per copy.
constexpr u32 kIspRamBuffer = 0x10001000;
constexpr u32 kIspChunk = 4096;
// SystemClass option holding the identification words (subindex 0..3).
constexpr u8 kFingerprintOption = 39;
// Looks for the live loader on USB, one second (flasherTiming().returnDelayMs)
// apart.
constexpr u32 kLiveLoaderTries = 15;
// Bird block type whose first big-endian word is the live loader's start.
constexpr u8 kBirdBlockStart = 5;

// Reads the chip's four words on `port`: first as an LPC boot ROM at `baud`
// (chipFamily becomes 2), else through the i.MX live loader (chipFamily 1).
// `serial` names the store device whose firmware file holds the live loader
// (0: kLiveLoaderSerial); `firmwareFile`, when given, is that file instead
// (refused together with kLiveLoaderSerial). With `resetAfter` the live
// loader is reset after the read. True with words[0..3] filled; false after
// an error line that says why neither path answered.
bool getChipFingerprint(FlasherApp& app, u32 words[4], std::string port, u32 serial,
                        std::string firmwareFile, u32 baud, bool resetAfter);

// The i.MX leg of getChipFingerprint: loads and starts the live loader,
// connects to it on USB and reads the words (word 3 - i is subindex i).
// False with *why set (when not null) on any failure.
bool _get_fingerprint_imx(FlasherDisplayInterface* display, FlasherApp& app, std::string port,
                          u32 serial, std::string firmwareFile, u32 words[4], bool resetAfter,
                          std::string* why = nullptr);

// Writes the loader blocks (type 0) of `loader` into the i.MX boot ROM's RAM
// over USB HID (port "USB") or the serial port `port`, and jumps to the start
// address. tErrNotReady when the transport cannot be opened, tErrConnection
// when a block is not taken, tErrParam for a file without loader blocks or
// with a block shorter than its address; tErrNone once the jump was sent.
tErr transferLoaderSerialImx(FlasherDisplayInterface* display, const BirdFile& loader,
                             std::string port);

// Recovers the device on `port`: reads its words at kRecoveryIspBaud, asks
// the server for its serial number and build (unless `firmwareFile` is given;
// a nonzero `build` replaces the server's), loads that firmware (downloaded
// when missing), checks that it carries the serial number, and writes it
// through the LPC boot ROM or the i.MX live loader. `baud` and `override`
// are not used: the flash write runs at the rate of the synchronisation.
// True only when the firmware was written whole.
bool recoverDevice(FlasherApp& app, std::string port, u32 build, u32 baud, u32 serial,
                   std::string firmwareFile, bool override);

// Rewrites an LPC chip's flash on `port` at `baud` from the firmware blocks
// (type 1) of `firmware`: checks every block first (ispFirmwareBlocks), then
// unlocks, erases sectors 0..29, writes each block in chunks of up to 4 KiB
// through the RAM buffer and starts the new code. True only when every step
// succeeded; nothing is erased when the check or the unlock fails.
bool ispFlashFirmware(FlasherDisplayInterface* display, const BirdFile& firmware,
                      const std::string& port, u32 baud);

// The firmware blocks ispFlashFirmware writes, in file order: those before
// the first whose image is exactly 4 bytes (the end marker). False, with
// *problem saying which block and why, when a block's image size is not a
// multiple of 4, its address is not 256-aligned, what its copies write
// (chunks rounded up to a copy size, padded with 0xFF) leaves the 512 KiB
// flash, or two blocks' copies overlap.
bool ispFirmwareBlocks(const BirdFile& firmware, std::vector<BirdBlock>* blocks,
                       std::string* problem);

// The flash bytes the copies of an image of `size` bytes cover: whole 4 KiB
// chunks, then the last chunk rounded up to its copy size.
u64 ispCopiedSize(u32 size);

#endif
