#include "tool/server_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "gridvault/tVersion.h"
#include "tool/bird_file.h"
#include "tool/bird_reply.h"
#include "tool/debug_log.h"
#include "tool/number_parse.h"
#include "tool/options.h"
#include "tool/printable_text.h"

namespace ServerCommClass {
namespace {

std::mutex g_limitsMutex;
TransferLimits g_limits;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string hex8(u32 value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Percent-encodes `text` (everything but A-Z a-z 0-9 - . _ ~).
std::string escape(CURL* curl, const std::string& text) {
  if (text.empty()) return text;
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw std::runtime_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Cuts a reply into tokens the way the server's replies are read: each call
// skips leading delimiters and returns the text up to the next delimiter (which
// is consumed), or nothing at the end.
class Tokenizer {
 public:
  explicit Tokenizer(const std::string& text) : text_(text) {}

  std::optional<std::string> next(std::string_view delims) {
    size_t start = text_.find_first_not_of(delims, pos_);
    if (start == std::string::npos) {
      pos_ = text_.size();
      return std::nullopt;
    }
    size_t end = text_.find_first_of(delims, start);
    if (end == std::string::npos) {
      pos_ = text_.size();
      return text_.substr(start);
    }
    pos_ = end + 1;
    return text_.substr(start, end - start);
  }

  // The next line cut at LF, as received (a CR before the LF stays). Empty
  // lines, and lines holding nothing but CRs, vanish.
  std::optional<std::string> nextLine() {
    for (;;) {
      std::optional<std::string> line = next("\n");
      if (!line || line->find_first_not_of('\r') != std::string::npos) return line;
    }
  }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

// A data line's value: the line without the CR that ends it.
std::string value(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The first line of `body` (without its CR), made printable and cut to 100
// characters, for a message.
std::string firstLineOf(const std::string& body) {
  size_t start = body.find_first_not_of("\r\n");
  if (start == std::string::npos) return {};
  size_t end = body.find_first_of("\r\n", start);
  std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (line.size() > 100) line.resize(100);
  return printableText(line, '?');
}

void setCause(std::string* cause, std::string text) {
  if (cause != nullptr) *cause = std::move(text);
}

std::string statusCause(long code, const std::string& body) {
  std::string text = "HTTP status " + std::to_string(code);
  std::string line = firstLineOf(body);
  if (!line.empty()) text += " (\"" + line + "\")";
  return text;
}

std::string notOkCause(const std::string& firstLine) {
  std::string line = firstLineOf(firstLine);
  if (line.empty()) return "the server sent an empty reply";
  return "the server replied \"" + line + "\"";
}

// The frame shared by the requests: GET, status 200, first line "ok", then
// `use` with the tokenizer positioned after line 1. `use` returns false to fail
// the request (it has then written its own debug message and cause). Never
// throws; on failure *cause (when not null) says why.
bool request(const char* name, const char* url, const std::map<std::string, std::string>& query,
             std::string* cause,
             const std::function<bool(Tokenizer&, const std::string&)>& use,
             bool smallText = true) {
  try {
    HttpResponse response = httpGet(url, query, smallText);
    if (response.code != 200) {
      if (std::strcmp(name, "ping") == 0)
        debugLog(DEBUG_ServerComm, "PING ==> [%ld] [%s]\n", response.code, response.body.c_str());
      else
        debugLog(DEBUG_ServerComm, "%s ==> [%ld] [%s]\n", name, response.code,
                 response.body.c_str());
      setCause(cause, statusCause(response.code, response.body));
      return false;
    }
    Tokenizer tokens(response.body);
    std::optional<std::string> first = tokens.nextLine();
    if (!first || first->compare(0, 2, "ok") != 0) {
      debugLog(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
               redactUrl(response.url).c_str());
      setCause(cause, notOkCause(first.value_or("")));
      return false;
    }
    return use(tokens, *first);
  } catch (const std::exception& e) {
    debugLog(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    setCause(cause, e.what());
  } catch (...) {
    debugLog(DEBUG_ServerComm, "%s ==> [%s]\n", name, "unknown error");
    setCause(cause, "unknown error");
  }
  return false;
}

// One version part as std::stoi reads it: leading blanks, an optional sign,
// at least one digit, anything after the digits ignored; nothing when there
// are no digits or the value does not fit an int.
std::optional<int> versionPart(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// The three version parts of a pair as the comparison reads them (each counted
// modulo 256), or nothing when they cannot be read.
std::optional<std::array<u8, 3>> versionKey(const std::pair<std::string, std::string>& entry,
                                            bool report) {
  std::vector<std::string> parts = splitString(entry.second);
  std::array<u8, 3> key{};
  bool readable = parts.size() == 3;
  for (int i = 2; readable && i >= 0; --i) {
    const std::optional<int> part = versionPart(parts[i]);
    if (part)
      key[i] = static_cast<u8>(*part);
    else
      readable = false;
  }
  if (readable) return key;
  if (report)
    debugLog(DEBUG_ServerComm, "%s: Exception converting version: cannot read \"%.20s\"\n",
             "_sortVersion", printableText(entry.second, '?').c_str());
  return std::nullopt;
}

}  // namespace

TransferLimits getTransferLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

void setTransferLimits(const TransferLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = limits;
  if (g_limits.lowSpeedTime < 1) g_limits.lowSpeedTime = 1;
}

std::string redactUrl(const std::string& url) {
  // Without a scheme the address starts with the user information or host.
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  size_t at = url.rfind('@', hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

size_t rcv_data(char* data, size_t size, size_t count, void* response) {
  auto* result = static_cast<HttpResponse*>(response);
  size_t bytes = size * count;
  debugLog(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)),
           static_cast<int>(std::min<size_t>(bytes, 100)), data);
  const size_t cap = result->maxBody != 0 ? result->maxBody : getTransferLimits().maxBodyBytes;
  if (bytes > cap || result->body.size() > cap - bytes) {
    debugLog(DEBUG_ServerComm, "rcv_data: reply body over the size cap\n");
    result->overCap = true;
    return 0;
  }
  result->body.append(data, bytes);
  debugLog(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
  return bytes;
}

namespace {

// Where perform() hands the reply body.
struct BodySink {
  CURL* curl = nullptr;              // set by perform(), for status and size queries
  curl_write_callback write = nullptr;
  void* data = nullptr;
  size_t maxBody = 0;                // the body's cap
  long timeoutMs = 0;                // the whole transfer's deadline
  const bool* overCap = nullptr;     // set by the write callback when the cap was passed
};

// The reason a transfer ended because its body passed `cap`.
std::string overCapText(size_t cap) {
  return "the reply is larger than the " + std::to_string(cap) + " bytes allowed";
}

// One GET of `baseUrl` + `query` with the body going to `sink`; returns the
// HTTP status. `*url` receives the URL requested. Throws std::runtime_error
// carrying libcurl's message (and its error buffer) on a transfer failure,
// unless `stopped` (when given) says the sink itself ended the transfer.
long perform(const char* baseUrl, const std::map<std::string, std::string>& query, BodySink& sink,
             std::string* url, const std::function<bool()>& stopped = nullptr) {
  globalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("Could not create curl instance");
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl, curl_easy_cleanup);
  sink.curl = curl;

  *url = baseUrl != nullptr ? baseUrl : kDefaultHttpsUrl;
  if (!query.empty()) {
    *url += "?";
    for (const auto& [key, value] : query) *url += escape(curl, key) + "=" + escape(curl, value) + "&";
  }

  TransferLimits limits = getTransferLimits();
  const char* caFile = std::getenv("CURL_CA_BUNDLE");
  if (caFile == nullptr || *caFile == '\0') caFile = std::getenv("SSL_CERT_FILE");
  char errorText[CURL_ERROR_SIZE] = {0};

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_WRITEFUNCTION, sink.write);
  set(CURLOPT_WRITEDATA, sink.data);
  set(CURLOPT_URL, url->c_str());
  // A base address without a scheme is taken as HTTPS; plain HTTP is only ever
  // chosen by writing "http://".
  set(CURLOPT_DEFAULT_PROTOCOL, "https");
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYSTATUS, 0L);
  if (caFile != nullptr && *caFile != '\0') set(CURLOPT_CAINFO, caFile);
  set(CURLOPT_NOSIGNAL, 1L);
  const size_t maxBody = sink.maxBody != 0 ? sink.maxBody : limits.maxBodyBytes;
  const long timeoutMs = sink.timeoutMs != 0 ? sink.timeoutMs : limits.transferTimeoutMs;
  set(CURLOPT_CONNECTTIMEOUT_MS, std::min(limits.connectTimeoutMs, timeoutMs));
  set(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedLimit);
  set(CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTime);
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  if (code == CURLE_OK) {
    debugLog(DEBUG_ServerComm, "GET(%s)\n", redactUrl(*url).c_str());
    code = curl_easy_perform(curl);
  }
  if (code == CURLE_WRITE_ERROR && stopped && stopped()) code = CURLE_OK;
  long status = 0;
  if (code == CURLE_OK) code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (code == CURLE_FILESIZE_EXCEEDED ||
        (code == CURLE_WRITE_ERROR && sink.overCap != nullptr && *sink.overCap))
      message += ": " + overCapText(maxBody);
    else if (errorText[0] != '\0')
      message += std::string(": ") + errorText;
    // The system's own reason (a refused connection, an unreachable network)
    // when libcurl's text does not already give it.
    long osError = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
      const std::string system = std::strerror(static_cast<int>(osError));
      if (message.find(system) == std::string::npos) message += " (" + system + ")";
    }
    throw std::runtime_error(message);
  }
  return status;
}

// The reply of a firmware request, decoded as it arrives (or, for a status
// other than 200, its start kept for the message).
struct BuildFileSink : BodySink {
  BuildFileSink(size_t maxFile, BirdReplyDecoder::Consumer consume)
      : decoder(maxFile, std::move(consume)) {}
  long status = -1;
  bool started = false;
  bool stopped = false;  // the decoder refused the reply and ended the transfer
  std::string errorBody;  // the start of a reply whose status is not 200
  BirdReplyDecoder decoder;
};

size_t buildFileWrite(char* data, size_t size, size_t count, void* ref) {
  auto* sink = static_cast<BuildFileSink*>(ref);
  const size_t bytes = size * count;
  if (!sink->started) {
    sink->started = true;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &sink->status);
    curl_off_t length = -1;
    if (sink->status == 200 &&
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      sink->decoder.expectBodySize(static_cast<u64>(length));
  }
  if (sink->status != 200) {
    if (sink->errorBody.size() < 4096)
      sink->errorBody.append(data, std::min(bytes, 4096 - sink->errorBody.size()));
    return bytes;
  }
  if (!sink->decoder.feed(data, bytes)) {
    sink->stopped = true;
    return 0;
  }
  return bytes;
}

}  // namespace

HttpResponse httpGet(const char* baseUrl, const std::map<std::string, std::string>& query,
                     bool smallText) {
  HttpResponse result;
  BodySink sink;
  sink.write = &rcv_data;
  sink.data = &result;
  sink.overCap = &result.overCap;
  if (smallText) {
    const TransferLimits limits = getTransferLimits();
    sink.maxBody = limits.maxTextBytes;
    sink.timeoutMs = limits.textTimeoutMs;
  }
  result.maxBody = sink.maxBody;
  result.code = perform(baseUrl, query, sink, &result.url);
  return result;
}

bool ping(const char* url, std::string* cause) {
  return request("ping", url, {{"op", "hi"}, {"rv", "2"}}, cause,
                 [](Tokenizer&, const std::string&) { return true; });
}

bool QueryBuild(u32 serial, std::string* build, std::string* firmware, const char* url,
                std::string* cause) {
  return request("QueryBuild", url, {{"op", "qu"}, {"sn", hex8(serial)}}, cause,
                 [&](Tokenizer& tokens, const std::string&) {
                   std::optional<std::string> line = tokens.nextLine();
                   if (line && build != nullptr) *build = value(*line);
                   if (line) {
                     std::optional<std::string> fw = tokens.next("\r\n");
                     if (fw && firmware != nullptr) *firmware = *fw;
                   }
                   return true;
                 });
}

bool GetBuildList(u32 serial, std::map<std::string, std::string>& builds, const char* url,
                  std::string* cause) {
  static const char* kName = "GetBuildList";
  builds.clear();
  return request(
      kName, url, {{"op", "builds"}, {"sn", hex8(serial)}}, cause,
      [&](Tokenizer& tokens, const std::string&) {
        while (std::optional<std::string> line = tokens.nextLine()) {
          if (line->size() < 3) continue;
          debugLog(DEBUG_ServerComm, "%s processing entry: [%s]\n", kName, line->c_str());
          Tokenizer pieces(*line);
          std::optional<std::string> build = pieces.next(";\r\n");
          if (!build) continue;
          std::string version = pieces.next(";\r\n").value_or("");
          builds.emplace(*build, version);
          if (builds.size() > kMaxBuildListEntries) {
            debugLog(DEBUG_ServerComm, "%s ==> [%s]\n", kName, "too many entries");
            setCause(cause, "the build list holds more than " +
                                std::to_string(kMaxBuildListEntries) + " entries");
            builds.clear();
            return false;
          }
          debugLog(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", kName, build->c_str(), version.c_str());
        }
        return true;
      });
}

namespace {

std::map<std::string, std::string> buildQuery(u32 serial, const char* fw, const char* bld,
                                              bool noCal) {
  return {{"bld", bld != nullptr ? bld : ""},
          {"fw", fw != nullptr ? fw : ""},
          {"no_cal", noCal ? "true" : "false"},
          {"op", "bird"},
          {"sn", hex8(serial)}};
}

}  // namespace

bool GetBuild(u32 serial, const char* fw, const char* bld, std::string* payload, const char* url,
              bool noCal, std::string* cause) {
  return request("GetBuild", url, buildQuery(serial, fw, bld, noCal), cause,
                 [&](Tokenizer& tokens, const std::string&) {
                   std::optional<std::string> line = tokens.nextLine();
                   if (payload != nullptr) {
                     payload->clear();
                     if (line) *payload = value(*line);
                   }
                   return true;
                 },
                 false);
}

bool GetBuildFile(u32 serial, const char* fw, const char* bld, BuildFileReply* reply,
                  const char* url, bool noCal, std::string* cause) {
  static const char* kName = "GetBuild";
  if (reply == nullptr) return false;
  reply->fileBytes = 0;
  reply->stopped = false;
  reply->payloadError.clear();
  try {
    BuildFileSink state(kBirdMaxFileSize, [reply](const u8* data, size_t size) {
      if (reply->consume && !reply->consume(data, size)) {
        reply->stopped = true;
        return false;
      }
      reply->fileBytes += size;
      return true;
    });
    state.write = &buildFileWrite;
    state.data = &state;
    std::string requested;
    long status = perform(url, buildQuery(serial, fw, bld, noCal), state, &requested,
                          [&] { return state.stopped; });
    if (status != 200) {
      debugLog(DEBUG_ServerComm, "%s ==> [%ld] [%s]\n", kName, status, state.errorBody.c_str());
      setCause(cause, statusCause(status, state.errorBody));
      return false;
    }
    switch (state.decoder.finish()) {
      case BirdReplyDecoder::Status::kOk:
      case BirdReplyDecoder::Status::kStopped:
        return true;
      case BirdReplyDecoder::Status::kNoReply:
      case BirdReplyDecoder::Status::kNotOk:
        debugLog(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", kName,
                 redactUrl(requested).c_str());
        setCause(cause, notOkCause(state.decoder.firstLine()));
        return false;
      case BirdReplyDecoder::Status::kBadBase64:
        reply->payloadError = "the firmware text is not base64";
        return true;
      case BirdReplyDecoder::Status::kTooLarge:
        reply->payloadError =
            "the file is larger than " + std::to_string(kBirdMaxFileSize) + " bytes";
        return true;
    }
  } catch (const std::exception& e) {
    debugLog(DEBUG_ServerComm, "%s ==> [%s]\n", kName, e.what());
    setCause(cause, e.what());
  }
  return false;
}

bool GetRecoveryInfo(const u32 fingerprint[4], u32* serial, u32* build, const char* url,
                     std::string* cause) {
  static const char* kName = "GetRecoveryInfo";
  // The words travel space-separated; percent-encoding makes each space "%20".
  std::string fp = hex8(fingerprint[0]) + " " + hex8(fingerprint[1]) + " " + hex8(fingerprint[2]) +
                   " " + hex8(fingerprint[3]);
  return request(
      kName, url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, cause,
      [&](Tokenizer& tokens, const std::string& first) {
        std::optional<std::string> serialLine = tokens.nextLine();
        std::optional<std::string> buildLine = serialLine ? tokens.nextLine() : std::nullopt;
        std::optional<u32> serialValue, buildValue;
        if (serialLine) {
          serialValue = parseU32(value(*serialLine), NumberBase::Hex, NUMBER_ALLOW_HEX_PREFIX);
        }
        if (buildLine) buildValue = parseU32(value(*buildLine), NumberBase::Auto);
        debugLog(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", kName, value(first).c_str(),
                 serialLine ? value(*serialLine).c_str() : "",
                 buildLine ? value(*buildLine).c_str() : "");
        if ((serialLine && !serialValue) || (buildLine && !buildValue)) {
          debugLog(DEBUG_ServerComm, "%s ==> [%s]\n", kName,
                   "reply holds a value that is not a number");
          setCause(cause, "the reply holds a value that is not a number");
          return false;
        }
        if (serialValue && serial != nullptr) *serial = *serialValue;
        if (buildValue && build != nullptr) *build = *buildValue;
        return true;
      });
}

u8* base64Decode(const char* text, u32 length, u32* decodedLength) {
  if (length % 4 != 0 || (text == nullptr && length != 0) || decodedLength == nullptr)
    return nullptr;
  BirdReplyDecoder decoder(size_t{length} / 4 * 3);
  // The decoder reads reply lines: a text holding a line break is no base64.
  if (std::memchr(text, '\n', length) != nullptr || std::memchr(text, '\r', length) != nullptr)
    return nullptr;
  std::vector<u8> bytes;
  if (length > 0) {
    decoder.expectBodySize(length);
    if (!decoder.feed("ok\n", 3) || !decoder.feed(text, length)) return nullptr;
    if (decoder.finish() != BirdReplyDecoder::Status::kOk) return nullptr;
    bytes = std::move(decoder.file());
  }
  auto* out = static_cast<u8*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  *decodedLength = static_cast<u32>(bytes.size());
  return out;
}

std::vector<std::string> splitString(std::string version) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    parts.push_back(
        version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

bool _sortVersion(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b) {
  bool neitherSplits = splitString(a.second).empty() && splitString(b.second).empty();
  // Like one conversion of a's parts then b's, the first failure is reported once.
  std::optional<std::array<u8, 3>> ka = versionKey(a, !neitherSplits);
  std::optional<std::array<u8, 3>> kb = versionKey(b, !neitherSplits && ka.has_value());
  if (ka && kb)
    return !tVersion_IsAtLeastCompare((*kb)[0], (*kb)[1], (*kb)[2], (*ka)[0], (*ka)[1], (*ka)[2]);
  // A readable version goes before an unreadable one; unreadable ones are equal.
  return ka.has_value() && !kb.has_value();
}

std::vector<std::pair<std::string, std::string>> sortBuildList(
    const std::map<std::string, std::string>& builds) {
  // Each version is read once; the sort then compares the keys (the order of
  // _sortVersion).
  struct Keyed {
    std::optional<std::array<u8, 3>> key;
    const std::pair<const std::string, std::string>* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(builds.size());
  size_t unreadable = 0;
  for (const auto& entry : builds) {
    keyed.push_back({versionKey(entry, false), &entry});
    if (!keyed.back().key) ++unreadable;
  }
  if (unreadable > 0)
    debugLog(DEBUG_ServerComm, "sortBuildList: %zu of %zu versions cannot be read\n", unreadable,
             builds.size());
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key && b.key)
      return !tVersion_IsAtLeastCompare((*b.key)[0], (*b.key)[1], (*b.key)[2], (*a.key)[0],
                                        (*a.key)[1], (*a.key)[2]);
    return a.key.has_value() && !b.key.has_value();
  });
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(keyed.size());
  for (const Keyed& k : keyed) list.emplace_back(k.entry->first, k.entry->second);
  return list;
}

}  // namespace ServerCommClass
