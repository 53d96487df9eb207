// An update server for tests: answers the tool's five GET requests (op=hi, qu,
// builds, bird, fix) on 127.0.0.1 over plain HTTP or HTTPS, on a port the kernel
// chooses. For HTTPS it makes its own test CA and a server certificate for
// 127.0.0.1 and localhost at start; clients trust it by pointing CURL_CA_BUNDLE
// (or SSL_CERT_FILE) at ca_file(). Fault switches bend the replies, and every
// raw query string received is recorded.
//
// Replies (line ends LF unless the CrLf fault is on):
//   op=hi                     "ok"
//   op=qu&sn=S                "ok", build, firmware text of set_current (else of the
//                             newest build in the table, firmware "fw1"); "no such device"
//                             when the device has neither
//   op=builds&sn=S            "ok", then one "build;version" line per table entry, in order
//   op=bird&bld=B&sn=S        "ok", the base64 text of the device's bird file for build B
//                             (set_bird, else one made from the build table); "no such build"
//   op=fix&fp=W0 W1 W2 W3     "ok", the serial line and the build line of set_recovery;
//                             "no such chip" for an unknown fingerprint
#ifndef GVSIM_UPDATE_SERVER_H
#define GVSIM_UPDATE_SERVER_H

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gridvault/gv_defs.h"

namespace gvsim::server {

// Ways to bend a reply. Each applies to one request name ("hi", "qu", "builds",
// "bird", "fix") or, with an empty name, to every request.
enum class Fault {
  kNone,       // answer normally (clears the fault)
  kStatus,     // answer with the HTTP status given to set_fault and the body "error"
  kUpperOk,    // first line "OK" instead of "ok"
  kNotOk,      // first line "no"
  kEmpty,      // status 200 with an empty body
  kCrLf,       // CR LF line ends
  kBadBase64,  // a bird payload that is not base64 ("@@@@" characters)
  kNotBird,    // a bird payload that is valid base64 but no bird file
  kStall,      // send the first line, then nothing more until stop()
  kHuge,       // "ok" and base64 letters, huge_size() bytes in all, sent chunked
               // (no length known in advance)
  kTrickle,    // "ok", then one base64 letter every 500 ms (set_trickle_interval),
               // at most 120 letters
};

// One build of a device's table: build number text and version text, sent as
// the line "build;version".
using BuildEntry = std::pair<std::string, std::string>;

class UpdateServer {
 public:
  UpdateServer();
  // Stops the server and removes its certificate directory.
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Starts serving on 127.0.0.1 (port chosen by the kernel) on a background
  // thread and returns the base address "http[s]://127.0.0.1:PORT/cgi/u".
  // Throws std::runtime_error when it cannot. A server runs once at a time;
  // start after stop is allowed.
  std::string start(bool https);
  // Stops serving and joins the server thread; wakes stalled replies. Idempotent.
  void stop();

  // The base address of the running server (empty when stopped).
  std::string base_url() const;
  // The port of the running server (0 when stopped).
  int port() const;
  // Path of the test CA's certificate (PEM); made by the first HTTPS start,
  // empty before. Lives until the server object is destroyed.
  std::string ca_file() const;

  // Replaces the build table of the device with serial number `serial`.
  void set_builds(u32 serial, std::vector<BuildEntry> list);
  // Sets the device's current build and firmware text (the op=qu reply).
  void set_current(u32 serial, const std::string& build, const std::string& firmware);
  // Serves `file` (raw bytes, sent base64-encoded) as the device's build `build`.
  void set_bird(u32 serial, const std::string& build, std::vector<u8> file);
  // Answers op=fix for the fingerprint `words` with these two data lines.
  void set_recovery(const std::array<u32, 4>& words, const std::string& serialLine,
                    const std::string& buildLine);

  // Switches fault `fault` on for request `op` ("" = every request); `status`
  // is the HTTP status of Fault::kStatus. Fault::kNone clears the request's fault.
  void set_fault(Fault fault, const std::string& op = "", int status = 500);
  // Answers request `op` with status 200 and exactly `body` (no fault applies
  // to it) until clear_faults.
  void set_reply(const std::string& op, std::string body);
  // Clears every fault and every reply given with set_reply.
  void clear_faults();
  // The pause between the letters of Fault::kTrickle (default 500 ms).
  void set_trickle_interval(int ms);
  // Size in bytes of the body of Fault::kHuge (default 40 MiB).
  void set_huge_size(size_t bytes);

  // The raw query strings received (text after "?", undecoded), in arrival order.
  std::vector<std::string> queries() const;
  void clear_queries();

  // The bird file that op=bird serves for a device and build when nothing was
  // given with set_bird: a sound file with the table's version and the serial
  // number. Also handy for tests that compare what the client stored.
  static std::vector<u8> default_bird(u32 serial, const std::string& version);
  // Standard base64 (RFC 4648, "=" padding) of `bytes`.
  static std::string base64(const std::vector<u8>& bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace gvsim::server

#endif
