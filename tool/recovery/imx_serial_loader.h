// Host side of the serial download protocol of the i.MX boot ROM: checks that
// the ROM answers, writes an image into its RAM and starts it, over one
// SDPLoader_Interface transport. Used on the main thread only; diagnostics go
// to the debug log under DEBUG_iMXSerial.
#ifndef GRIDVAULT_TOOL_RECOVERY_IMX_SERIAL_LOADER_H
#define GRIDVAULT_TOOL_RECOVERY_IMX_SERIAL_LOADER_H

#include <vector>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "tool/recovery/sdp_loader.h"

class IMXSerialLoader {
 public:
  // Results of writeImage.
  enum : int {
    kWriteOk = 0,
    kWriteNoAck = 2,        // ERROR_STATUS was not acknowledged
    kWriteEarlyReply = 3,   // the ROM answered during the data phase
    kWriteNotComplete = 4,  // a data report did not go out, or the final status is
                            // not the completion word
  };
  static constexpr int kErrorStatusAttempts = 5;

  IMXSerialLoader() = default;
  // Deletes the loader if one was set.
  ~IMXSerialLoader();
  IMXSerialLoader(const IMXSerialLoader&) = delete;
  IMXSerialLoader& operator=(const IMXSerialLoader&) = delete;

  // Takes ownership of `loader` when it is non-null and none is set yet;
  // otherwise returns false and the caller keeps it.
  bool setLoader(SDPLoader_Interface* loader);
  // Opens the loader: tErrNone, tErrMemory without a loader, tErrIO on failure.
  tErr open();
  // Sends ERROR_STATUS up to 5 times until a reply holds a status word.
  bool errorStatus();
  // Writes `image` to `address` with WRITE_FILE and its data reports.
  // Returns one of the kWrite* results; a data report that does not go out
  // whole ends the transfer with kWriteNotComplete.
  int writeImage(std::vector<u8> image, u32 address);
  // Sends JUMP_ADDRESS and logs the reply.
  void jumpToAddress(u32 address);

 private:
  SDPLoader_Interface* loader_ = nullptr;
};

#endif
