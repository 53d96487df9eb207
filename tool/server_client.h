// The update-server client: five GET requests on the server's base address,
// each with a query of key=value pairs in which "op" names the request, each
// answered by a short text whose first line starts with "ok". Also the routines
// that make the replies usable: base64 decoding and the sort of a build list by
// version. The transfer is libcurl's easy interface; TLS peers and host names are
// verified against the system's CA store, or the CA file named by CURL_CA_BUNDLE
// (else SSL_CERT_FILE) when set.
//
// Nothing keeps state between calls: every request may run on any thread (the
// get command's download worker calls GetBuild while the main thread waits).
// Debug messages go to debugLog with DEBUG_ServerComm.
#ifndef GRIDVAULT_TOOL_SERVER_CLIENT_H
#define GRIDVAULT_TOOL_SERVER_CLIENT_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gridvault/gv_defs.h"
#include "tool/bird_file.h"

// The result of one GET.
struct HttpResponse {
  std::string url;   // the full URL requested (query values percent-encoded)
  long code = 0;     // HTTP status of the reply; 0 when none arrived
  std::string body;  // the reply body, every byte as received
  size_t maxBody = 0;    // the body's cap (0: TransferLimits::maxBodyBytes)
  bool overCap = false;  // the body passed its cap and the transfer was ended
};

namespace ServerCommClass {

// Bounds on one transfer. A connection that is not made within the connect
// time-out, a transfer slower than lowSpeedLimit bytes/s for lowSpeedTime
// seconds, or one that takes longer than transferTimeoutMs in all, ends with
// an error; so does a reply body above maxBodyBytes.
struct TransferLimits {
  long connectTimeoutMs = 15000;
  long lowSpeedLimit = 1;  // bytes per second
  long lowSpeedTime = 30;  // seconds (at least 1)
  // The whole transfer, connection included, ends after this long, so a
  // server that trickles bytes cannot hold the tool.
  long transferTimeoutMs = 20L * 60 * 1000;
  // The largest reply: the base64 text of the largest bird file accepted
  // (kBirdMaxFileSize) and room for the lines around it.
  size_t maxBodyBytes = (kBirdMaxFileSize + 2) / 3 * 4 + 64 * 1024;
  // The small text requests (ping, query, build list, recovery information)
  // have limits of their own: a reply of a few lines needs neither the
  // firmware file's size nor its time.
  size_t maxTextBytes = size_t{1} << 20;
  long textTimeoutMs = 15000;  // the whole request, connection included
};

// The most entries a build list may hold; a longer list is refused.
constexpr size_t kMaxBuildListEntries = 4096;
// Returns the limits in force. Thread-safe.
TransferLimits getTransferLimits();
// Replaces the limits (tests shorten them). Thread-safe; applies to transfers
// started afterwards.
void setTransferLimits(const TransferLimits& limits);

// Every request below returns false on any failure and then, when `cause` is
// not null, puts there why, for a message: libcurl's error text for a
// transfer failure (TLS, connection, name lookup, time-out), "HTTP status N"
// with the start of the body for a status other than 200, or the server's
// first line when it does not begin with "ok". All but the firmware file
// (GetBuild, GetBuildFile) are small text requests: at most maxTextBytes of
// reply within textTimeoutMs.

// Is the server there and answering "ok" (op=hi&rv=2&). `url` null means the
// default base address (kDefaultHttpsUrl of tool/options.h), for every request
// below too.
bool ping(const char* url, std::string* cause = nullptr);

// The device's current build text (*build, line 2) and firmware text
// (*firmware, line 3) (op=qu&sn=SERIAL&). Outputs are written only on success
// and only for the lines present; a CR ending a line is not part of its value.
bool QueryBuild(u32 serial, std::string* build, std::string* firmware, const char* url,
                std::string* cause = nullptr);

// Every build offered for the device, build text -> version text
// (op=builds&sn=SERIAL&). `builds` is emptied first, so a failure leaves it
// empty; the first line for a build wins. A list of more than
// kMaxBuildListEntries builds is refused.
bool GetBuildList(u32 serial, std::map<std::string, std::string>& builds, const char* url,
                  std::string* cause = nullptr);

// The base64 text of one build's bird file (bld=BLD&fw=FW&no_cal=NOCAL&op=bird&
// sn=SERIAL&). On success *payload is replaced by line 2 (empty when missing).
bool GetBuild(u32 serial, const char* fw, const char* bld, std::string* payload, const char* url,
              bool noCal, std::string* cause = nullptr);

// The firmware file of one build, decoded from the reply's base64 text while
// it arrives and handed on in pieces (the same request as GetBuild; neither
// the text nor the whole file is held).
struct BuildFileReply {
  // Takes each decoded piece of the file in order (on the calling thread);
  // returns false to stop the transfer, which then counts as a success with
  // `stopped` set.
  std::function<bool(const u8* data, size_t size)> consume;
  u64 fileBytes = 0;         // bytes handed to consume
  bool stopped = false;      // consume refused a piece
  std::string payloadError;  // why line 2 gives no file (not base64, larger than
                             // kBirdMaxFileSize); empty when it decoded
};
// True when the request succeeded (status 200, line 1 "ok"), even when line 2
// could not be decoded (then reply->payloadError says why); the transfer stops
// as soon as the text is known to be unusable.
bool GetBuildFile(u32 serial, const char* fw, const char* bld, BuildFileReply* reply,
                  const char* url, bool noCal, std::string* cause = nullptr);

bool GetRecoveryInfo(const u32 fingerprint[4], u32* serial, u32* build, const char* url,
                     std::string* cause = nullptr);

// One GET of `baseUrl` (null: the default; without a scheme: HTTPS) with
// `query` appended as "?k1=v1&k2=v2&" in key order, keys and values
// percent-encoded. Returns the reply whatever its status; throws
// std::runtime_error carrying libcurl's message on any transfer failure (no
// handle, refused option, connection, TLS verification, time-out, body over the
// size cap, scheme other than http/https). `smallText` applies the limits of
// the small text requests (maxTextBytes, textTimeoutMs) instead of the
// firmware file's.
HttpResponse httpGet(const char* baseUrl, const std::map<std::string, std::string>& query,
                     bool smallText = false);

// libcurl write callback of httpGet: appends size * count bytes to the
// HttpResponse at `response`; returns that number, or 0 (ending the transfer)
// when the body would exceed the size cap.
size_t rcv_data(char* data, size_t size, size_t count, void* response);

// Decodes standard base64 (RFC 4648 alphabet, "=" padding; "=" anywhere counts
// as zero bits). Returns a malloc buffer of *decodedLength bytes plus a
// terminating 0 byte, which the caller frees with free(); null when `length` is
// not a multiple of 4, a character is outside the alphabet, or memory runs out.
u8* base64Decode(const char* text, u32 length, u32* decodedLength);

// The (build, version) pairs of `builds`, highest version first; pairs whose
// version cannot be read come last.
std::vector<std::pair<std::string, std::string>> sortBuildList(
    const std::map<std::string, std::string>& builds);

// True when a's version goes before b's: a strict weak ordering in which a
// higher version goes first (each part compared modulo 256) and any readable
// version goes before an unreadable one; unreadable versions are equivalent.
bool _sortVersion(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b);

// The three parts of a version text cut at ".", or an empty vector when there
// are not exactly three (empty parts count).
std::vector<std::string> splitString(std::string version);

// `url` with any user information ("user:password@") removed, for logs.
std::string redactUrl(const std::string& url);

}  // namespace ServerCommClass

#endif
