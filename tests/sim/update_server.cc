/*
 * Runs a fake update server for tests on cpp-httplib. A mutex-guarded State holds per-device build
 * tables, recovery lines, faults, canned replies and the log of received queries; the setters fill
 * it and handle() reads it for each GET on /cgi/u. handle() records the query and builds the reply
 * lines under the lock, then applies the chosen fault after releasing it, and the stall and
 * trickle providers take the lock again only to wait on the condition variable. start() makes a
 * test CA and server certificate on the first HTTPS start, binds a kernel-chosen port and listens
 * on a background thread; stop() sets stopping, wakes waiters, stops the server and joins the
 * thread.
 */
#include "tests/sim/update_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/sim/bird_builder.h"
#include "tests/sim/temp_dir.h"

namespace gvsim::server {
namespace {

// ---- Test CA and server certificate (OpenSSL) ----

struct KeyDeleter {
  // Deleters let unique_ptr free OpenSSL objects on every path, including when makeCert or
  // makeCertificates throws part way.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// The issuer goes into the context so that "keyid:always" for the authority key identifier can
// take the issuer's subject key identifier; an extension text OpenSSL rejects throws.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("update server: bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed: its own subject becomes the issuer name and
// its own key signs it.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                 EVP_PKEY* issuerKey, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) throw std::runtime_error("update server: X509_new failed");
  // The version field is zero-based, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour back to seven days ahead, so a client clock a little behind still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("GridVault tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    // CA:TRUE and keyCertSign let clients accept this certificate as an issuer; its subject key
    // identifier is what the server certificate's authority key identifier points at.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature length, so zero or below is a failure; the issuer's key signs
  // when one is given.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0)
    throw std::runtime_error("update server: X509_sign failed");
  return cert;
}

// Writes the certificate when one is given, else the private key in unencrypted PEM.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("update server: cannot write " + path);
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs even after a failed write, and its result counts too, so a failed flush is
  // reported.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw std::runtime_error("update server: cannot write " + path);
}

// Makes a test CA and a server certificate signed by it in `dir`: ca.pem,
// server.pem and server.key.
void makeCertificates(const std::string& dir) {
  // Both keys are P-256; the CA has serial 1 and the server certificate serial 2, signed by the CA
  // key.
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) throw std::runtime_error("update server: key generation failed");
  CertPtr caCert = makeCert(caKey.get(), "GridVault test CA", 1, nullptr, nullptr, true);
  CertPtr serverCert = makeCert(serverKey.get(), "127.0.0.1", 2, caCert.get(), caKey.get(), false);
  writePem(dir + "/ca.pem", caCert.get(), nullptr);
  writePem(dir + "/server.pem", serverCert.get(), nullptr);
  writePem(dir + "/server.key", nullptr, serverKey.get());
}

// Eight uppercase, zero-padded hex digits, e.g. 0x1A2B gives "00001A2B"; serial numbers in default
// bird files and fingerprint keys both use this form.
std::string hex8(u32 value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The length check is on the raw text, so strtoul's own leniency (leading blanks, a "0x" prefix)
// still applies within eight characters.
bool parseSerial(const std::string& text, u32* serial) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 16);
  // Rejects trailing non-hex text, e.g. "12G".
  if (end == nullptr || *end != '\0') return false;
  *serial = static_cast<u32>(value);
  return true;
}

// One device per serial; the setters create it on first use through map operator[].
struct Device {
  std::vector<BuildEntry> builds;
  bool hasCurrent = false;
  std::string currentBuild;
  std::string currentFirmware;
  std::map<std::string, std::vector<u8>> birds;
};

struct FaultSetting {
  Fault fault = Fault::kNone;
  int status = 500;
};

}  // namespace

// The maps, the query log, trickleMs, hugeSize and stopping are read and written under mutex;
// server, thread, certDir, baseUrl and port are touched only by start, stop and the getters.
struct UpdateServer::State {
  mutable std::mutex mutex;
  std::condition_variable wake;  // stalled replies wait here for stop
  bool stopping = false;

  std::map<u32, Device> devices;
  // Key is four hex8 words joined by single spaces, the same text the fp parameter carries.
  std::map<std::string, std::pair<std::string, std::string>> recovery;  // fingerprint -> lines
  std::map<std::string, FaultSetting> faults;                           // op ("" = all)
  std::map<std::string, std::string> replies;                           // op -> raw body
  // 40 << 20 bytes is 40 MiB.
  size_t hugeSize = 40u << 20;
  int trickleMs = 500;
  std::vector<std::string> queries;

  std::optional<TempDir> certDir;  // made by the first HTTPS start
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string baseUrl;
  int port = 0;

  // A request's own entry wins only if it is not kNone; otherwise the "" entry applies. So after
  // set_fault(kStatus, "") and set_fault(kNone, "qu"), op=qu still gets kStatus. The caller holds
  // mutex.
  FaultSetting faultFor(const std::string& op) const {
    auto it = faults.find(op);
    if (it != faults.end() && it->second.fault != Fault::kNone) return it->second;
    it = faults.find("");
    if (it != faults.end()) return it->second;
    return {};
  }

  void handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

// Joins the reply's lines with LF or CR LF, each line ended.
std::string joinLines(const std::vector<std::string>& lines, bool crlf) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += crlf ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace

void UpdateServer::State::handle(const httplib::Request& req, httplib::Response& res) {
  std::string op = req.get_param_value("op");
  FaultSetting fault;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The target holds the path and the raw query; the text after "?" is logged undecoded, or an
    // empty string when there is none.
    size_t q = req.target.find('?');
    queries.push_back(q == std::string::npos ? std::string() : req.target.substr(q + 1));
    // A canned reply returns before any fault is looked up, so no fault touches it.
    auto raw = replies.find(op);
    if (raw != replies.end()) {
      res.set_content(raw->second, "text/plain");
      return;
    }
    fault = faultFor(op);

    u32 serial = 0;
    // A missing or unparsable sn leaves device null: qu then answers "no such device" and builds
    // answers only "ok".
    bool haveSerial = parseSerial(req.get_param_value("sn"), &serial);
    const Device* device = nullptr;
    if (haveSerial) {
      auto it = devices.find(serial);
      if (it != devices.end()) device = &it->second;
    }

    if (op == "hi") {
      lines = {"ok"};
    } else if (op == "qu") {
      if (device != nullptr && device->hasCurrent) {
        lines = {"ok", device->currentBuild, device->currentFirmware};
      } else if (device != nullptr && !device->builds.empty()) {
        // Newest = the largest build number in the table.
        const BuildEntry* newest = &device->builds.front();
        // Build numbers compare as numbers, not text: entries "9" and "10" pick "10". Text that is
        // not a number counts as 0, and on a tie the earlier entry stays.
        for (const auto& entry : device->builds)
          if (std::strtoull(entry.first.c_str(), nullptr, 10) >
              std::strtoull(newest->first.c_str(), nullptr, 10))
            newest = &entry;
        lines = {"ok", newest->first, "fw1"};
      } else {
        lines = {"no such device"};
      }
    } else if (op == "builds") {
      lines = {"ok"};
      if (device != nullptr)
        for (const auto& entry : device->builds) lines.push_back(entry.first + ";" + entry.second);
    } else if (op == "bird") {
      std::string build = req.get_param_value("bld");
      std::vector<u8> file;
      bool found = false;
      // Order of sources: the set_bird file, then a default bird with the table entry's version,
      // then, for the current build, a default bird with version "1.0.0".
      if (device != nullptr) {
        auto bird = device->birds.find(build);
        if (bird != device->birds.end()) {
          file = bird->second;
          found = true;
        } else {
          for (const auto& entry : device->builds)
            if (entry.first == build) {
              file = default_bird(serial, entry.second);
              found = true;
              break;
            }
          if (!found && device->hasCurrent && device->currentBuild == build) {
            file = default_bird(serial, "1.0.0");
            found = true;
          }
        }
      }
      if (!found) {
        lines = {"no such build"};
      } else if (fault.fault == Fault::kBadBase64) {
        lines = {"ok", "@@@@" + base64(file).substr(4)};
      } else if (fault.fault == Fault::kNotBird) {
        lines = {"ok", base64(std::vector<u8>{'n', 'o', 't', ' ', 'a', ' ', 'b', 'i', 'r', 'd'})};
      } else {
        lines = {"ok", base64(file)};
      }
    } else if (op == "fix") {
      auto it = recovery.find(req.get_param_value("fp"));
      if (it != recovery.end())
        lines = {"ok", it->second.first, it->second.second};
      else
        lines = {"no such chip"};
    } else {
      lines = {"unknown request"};
    }
  }

  // The fault applies after the lock is released, to lines already built; kStatus and kEmpty
  // replace even a "no such device" reply.
  switch (fault.fault) {
    case Fault::kStatus:
      res.status = fault.status;
      res.set_content("error\n", "text/plain");
      return;
    case Fault::kUpperOk:
      if (!lines.empty() && lines[0] == "ok") lines[0] = "OK";
      break;
    case Fault::kNotOk:
      if (!lines.empty()) lines[0] = "no";
      break;
    case Fault::kEmpty:
      res.set_content("", "text/plain");
      return;
    case Fault::kStall: {
      // The declared length is the first line plus 1024 bytes that never come, so the client keeps
      // waiting after the first line.
      std::string head = joinLines({lines.empty() ? std::string("ok") : lines[0]}, false);
      res.set_content_provider(head.size() + 1024, "text/plain",
                               [this, head](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(head.data(), head.size());
                                 // Nothing more until the server stops (bounded so a lost stop
                                 // never keeps the thread forever).
                                 std::unique_lock<std::mutex> lock(mutex);
                                 // wait_for releases the mutex while waiting, so other requests
                                 // and stop() can proceed; returning false afterwards aborts the
                                 // response.
                                 wake.wait_for(lock, std::chrono::seconds(60),
                                               [this] { return stopping; });
                                 return false;
                               });
      return;
    }
    case Fault::kHuge: {
      // Chunked, so the client learns the size only while receiving.
      size_t size = hugeSize;
      // Trace for size 100: offset 0 writes "ok\n" (3 bytes), offset 3 writes 97 letters, offset
      // 100 ends the body.
      res.set_chunked_content_provider(
          "text/plain", [size](size_t offset, httplib::DataSink& sink) {
            // Function-local static: built once and shared by every call and thread.
            static const std::string letters(64 * 1024, 'A');
            if (offset >= size) {
              sink.done();
              return true;
            }
            if (offset == 0) return sink.write("ok\n", 3);
            return sink.write(letters.data(), std::min(letters.size(), size - offset));
          });
      return;
    }
    case Fault::kTrickle:
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("ok\n", 3);
        std::unique_lock<std::mutex> lock(mutex);
        // Each call after the first waits trickleMs and ends early on stop; past offset 120 it
        // ends, which is 118 letters after the 3-byte "ok\n".
        if (offset > 120 ||
            wake.wait_for(lock, std::chrono::milliseconds(trickleMs), [this] { return stopping; })) {
          sink.done();
          return true;
        }
        return sink.write("A", 1);
      });
      return;
    default:
      break;
  }
  // kCrLf acts only here; kBadBase64 and kNotBird already acted in the bird branch and change
  // nothing for other requests.
  res.set_content(joinLines(lines, fault.fault == Fault::kCrLf), "text/plain");
}

UpdateServer::UpdateServer() : state_(std::make_unique<State>()) {}

UpdateServer::~UpdateServer() { stop(); }

// Stopping first joins any running server's thread before it is replaced; certDir survives
// restarts, so ca_file() keeps its path.
std::string UpdateServer::start(bool https) {
  stop();
  State& s = *state_;
  if (https && !s.certDir) {
    s.certDir.emplace("gv-update-server-");
    makeCertificates(s.certDir->path());
  }
  std::unique_ptr<httplib::Server> server;
  if (https) {
    server = std::make_unique<httplib::SSLServer>(s.certDir->file("server.pem").c_str(),
                                                  s.certDir->file("server.key").c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) throw std::runtime_error("update server: server not valid");
  // One request per connection: every client request makes its own handle.
  server->set_keep_alive_max_count(1);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  // The handler uses this; stop() in the destructor joins the server thread before State is freed.
  server->Get("/cgi/u", [this](const httplib::Request& req, httplib::Response& res) {
    state_->handle(req, res);
  });
  // Binding before listening makes the port known before the thread starts.
  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("update server: bind failed");
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clears the previous stop so this run's stalled and trickling replies are not released at
    // once.
    s.stopping = false;
  }
  s.port = port;
  s.baseUrl =
      std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/cgi/u";
  s.server = std::move(server);
  httplib::Server* raw = s.server.get();
  // The thread gets a raw pointer; s.server owns the server until stop() has joined the thread.
  s.thread = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only reaches a server that is already listening: wait (bounded)
  // until the thread has got that far.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s.baseUrl;
}

void UpdateServer::stop() {
  State& s = *state_;
  if (!s.server) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Setting stopping under the mutex before notify_all means a waiter cannot check the predicate
    // and then miss the wake-up.
    s.stopping = true;
  }
  s.wake.notify_all();
  // Stalled replies are woken first so their worker threads can finish during the shutdown.
  s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  // certDir stays, so the CA file outlives the stop.
  s.server.reset();
  s.baseUrl.clear();
  s.port = 0;
}

std::string UpdateServer::base_url() const { return state_->baseUrl; }
int UpdateServer::port() const { return state_->port; }
std::string UpdateServer::ca_file() const {
  return state_->certDir ? state_->certDir->file("ca.pem") : std::string();
}

void UpdateServer::set_builds(u32 serial, std::vector<BuildEntry> list) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->devices[serial].builds = std::move(list);
}

void UpdateServer::set_current(u32 serial, const std::string& build, const std::string& firmware) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Device& d = state_->devices[serial];
  d.hasCurrent = true;
  d.currentBuild = build;
  d.currentFirmware = firmware;
}

void UpdateServer::set_bird(u32 serial, const std::string& build, std::vector<u8> file) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->devices[serial].birds[build] = std::move(file);
}

void UpdateServer::set_recovery(const std::array<u32, 4>& words, const std::string& serialLine,
                                const std::string& buildLine) {
  // E.g. words {1, 2, 3, 4} give the key "00000001 00000002 00000003 00000004".
  std::string key =
      hex8(words[0]) + " " + hex8(words[1]) + " " + hex8(words[2]) + " " + hex8(words[3]);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->recovery[key] = {serialLine, buildLine};
}

void UpdateServer::set_fault(Fault fault, const std::string& op, int status) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A kNone setting stays in the map; faultFor then skips it.
  state_->faults[op] = FaultSetting{fault, status};
}

void UpdateServer::set_reply(const std::string& op, std::string body) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->replies[op] = std::move(body);
}

void UpdateServer::clear_faults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
  state_->replies.clear();
}

void UpdateServer::set_trickle_interval(int ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Clamped to at least 1 ms.
  state_->trickleMs = ms < 1 ? 1 : ms;
}

void UpdateServer::set_huge_size(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // At least 4 bytes: the 3-byte "ok\n" plus one letter.
  state_->hugeSize = bytes < 4 ? 4 : bytes;
}

std::vector<std::string> UpdateServer::queries() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queries;
}

void UpdateServer::clear_queries() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queries.clear();
}

std::vector<u8> UpdateServer::default_bird(u32 serial, const std::string& version) {
  bird::Firmware fw;
  fw.version = version;
  fw.serial = hex8(serial);
  return bird::buildFile(bird::firmwareBlocks(fw));
}

std::string UpdateServer::base64(const std::vector<u8>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes, e.g. 10 bytes give 16 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    u32 v = (u32{bytes[i]} << 16) | (u32{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=", e.g. {'M'}
  // gives "TQ==".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    u32 v = u32{bytes[i]} << 16;
    if (rest == 2) v |= u32{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace gvsim::server
