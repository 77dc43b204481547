/*
 * Sends HTTP requests through libcurl and keeps their connections for reuse. send checks the
 * request, takes a slot from the client's idle pool or makes one, sets up its easy handle, and
 * drives the transfer in a loop that also watches the cancel flag and the deadline. A slot belongs
 * to one call while it is out of the pool, and is offered back only after a successful transfer,
 * filed under the origin its connection leads to. The slots of a client share DNS answers and TLS
 * sessions through a share handle guarded by mutexes. Failures are returned as text, which
 * is_unreachable later searches for known phrases, so the wording matters.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/limiter.h"
#include "platform/text.h"

namespace platform::http {
namespace {

// Idle connections kept by one client over all hosts; the oldest goes first beyond this.
constexpr std::size_t kMaxIdleTotal = 64;
// How often a running transfer looks at its cancel flag and deadline.
constexpr int kPollMs = 25;

// libcurl's global set-up runs once per process, whichever thread comes first; others wait in
// call_once. The outcome is kept, so a failed set-up is reported again on each later call and not
// retried.
Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Err{std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc)};
  return {};
}

// The characters HTTP allows in a token such as a method or header name. Space, colon, control
// characters and bytes above ASCII are refused.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Stricter than is_field_value: a tab counts as a control character here too.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A field value may hold visible characters, spaces, horizontal tabs and bytes above ASCII;
// every other control character (CR, LF and NUL among them) and DEL are refused.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// "type/subtype" optionally followed by ";" parameters without control characters.
bool is_media_type(std::string_view s) {
  if (has_control(s)) return false;
  // With no ";" find gives npos and substr takes the whole text. "text/plain ; charset=utf-8"
  // leaves "text/plain" once the trailing space is trimmed.
  std::string_view head = s.substr(0, s.find(';'));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  auto slash = head.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash fails here, because "/" is not a token character: "a/b/c" is refused, and so
  // are "/b" and "a/", whose empty half is no token.
  return is_token(head.substr(0, slash)) && is_token(head.substr(slash + 1));
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// scheme://host:port of an address, or "" when it is not a valid http(s) address.
// "scheme://host:port" of an http or https address; empty otherwise, with the parser's reason
// in *why when the address does not parse at all.
std::string origin_of(const std::string& url, std::string* why = nullptr) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  const CURLUcode parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  // Set only when parsing fails. An address that parses but has another scheme leaves *why alone,
  // which is how send picks between its two "Invalid URL" messages.
  if (parsed != CURLUE_OK && why) *why = curl_url_strerror(parsed);
  if (parsed == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the address has none, so an https address
    // without a port and the same one with port 443 give one origin and can share a connection.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string sc = scheme;
      for (char& c : sc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (sc == "http" || sc == "https") out = sc + "://" + host + ":" + port;
    }
    // Pointers that were not filled in are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// One reusable transfer: a multi handle holding its own connection cache, and its easy handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // where its kept connection leads
  ~Slot() {
    // The easy handle goes before the multi handle, the order libcurl asks for.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Handles one header line as libcurl delivers it. Only the first colon splits, so a value may
// contain more of them, and blanks around the value are trimmed: "ETag:  x " is stored as "ETag"
// and "x". Repeated names are kept as separate entries in order of arrival.
void add_header(std::vector<Header>& out, const char* data, std::size_t size) {
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line that ends a header block.
  if (line.empty()) return;
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (redirect, 100 Continue): start over
    out.clear();
    return;
  }
  auto colon = line.find(':');
  // A line without a colon is no field and is skipped.
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out.push_back({std::string(name), std::string(value)});
}

struct BodySink {
  std::string* body;
  std::size_t limit;      // 0: none
  // Tells send that on_body itself ended the transfer, which libcurl would report only as a write
  // error.
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // A body of exactly the limit passes: with a limit of 100 and 90 bytes held, a chunk of 10 is
  // appended and one of 11 ends the transfer. Nothing of the refused chunk is stored.
  if (sink->limit && sink->body->size() + size * n > sink->limit) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  add_header(*static_cast<std::vector<Header>*>(user), data, size * n);
  // Returning any other count would make libcurl abort the transfer, so skipped lines are reported
  // as consumed too.
  return size * n;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    // libcurl copies the string, so callers may pass temporaries. On failure it returns null and
    // the old list stays valid, so list is replaced only on success and the destructor can still
    // free it.
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Frees the form when send returns, by whichever path. A form that was never created is null,
// which curl_mime_free accepts.
struct Mime {
  curl_mime* mime = nullptr;
  ~Mime() { curl_mime_free(mime); }
};

// Runs before any handle is touched. The control character checks matter because header values
// become raw lines of the request: a CR LF inside one would start a new header.
Status check_request(const Request& r) {
  if (!is_token(r.method)) return Err{"Invalid HTTP method"};
  for (const Header& h : r.headers) {
    if (!is_token(h.name)) return Err{"Invalid header name"};
    if (!is_field_value(h.value))
      return Err{"Invalid value for header '" + h.name + "': control characters are not allowed"};
  }
  if (!is_field_value(r.content_type)) return Err{"Invalid value for header 'Content-Type': control characters are not allowed"};
  // Both would fill the request's body, and send sets up only one of them.
  if (!r.form.empty() && !r.body.empty()) return Err{"A request cannot carry both a body and a form"};
  for (const FormPart& p : r.form) {
    if (p.name.empty() || has_control(p.name)) return Err{"Multipart error: invalid part name"};
    if (has_control(p.file_name)) return Err{"Multipart error: invalid file name for part \"" + p.name + "\""};
    if (!p.content_type.empty() && !is_media_type(p.content_type))
      return Err{"Multipart error: invalid content type for part \"" + p.name + "\""};
  }
  return {};
}

}  // namespace

// What the copies of a Client share. The share handle holds a raw pointer to this object for its
// lock callbacks, so the object must stay at one address for as long as the handle lives.
struct ClientState {
  Options options;
  std::unique_ptr<Limiter> in_flight;  // set when options.max_in_flight bounds the requests
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl can share, so a DNS lookup does not wait for a TLS
  // session lookup.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Guards idle, and nothing else; a slot taken out is used without it.
  std::mutex pool_mu;
  std::deque<std::unique_ptr<Slot>> idle;  // oldest first

  ~ClientState() {
    // Idle easy handles are still attached to the share handle, and libcurl refuses to free a
    // share that is in use, so they must go first.
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  // Finds an idle slot for this origin, or makes an unconnected one; returns null when libcurl
  // cannot provide the handles. The search runs from the newest, whose connection is the least
  // likely to have been closed by the server.
  std::unique_ptr<Slot> take(const std::string& origin) {
    {
      std::lock_guard lock(pool_mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          std::unique_ptr<Slot> s = std::move(*it);
          // Converts the reverse iterator to a forward one for the same element; it.base() alone
          // would point one past it. With three slots and a match on the last, it.base() is end()
          // and next(it).base() is index 2.
          idle.erase(std::next(it).base());
          return s;
        }
      }
    }
    // Reached with the lock released, so creating handles does not hold up other threads.
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    // One connection per slot, so that the slot's single origin describes all it holds.
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
    return s;
  }

  // Keeps the slot's connection for reuse unless its host already has enough idle ones.
  void give_back(std::unique_ptr<Slot> s) {
    std::unique_ptr<Slot> drop;  // closed after the lock is released
    // Locals are destroyed in reverse order, so the lock is released before drop closes its
    // connection.
    std::lock_guard lock(pool_mu);
    auto same = static_cast<std::size_t>(
        std::count_if(idle.begin(), idle.end(), [&](const auto& o) { return o->origin == s->origin; }));
    // An empty origin could never be matched by take. With max_idle_per_host at 2, a third idle
    // slot for the same origin is closed instead of kept.
    if (s->origin.empty() || same >= options.max_idle_per_host) {
      drop = std::move(s);
      return;
    }
    // Appending keeps the deque ordered by age, which both take and the eviction below rely on.
    idle.push_back(std::move(s));
    if (idle.size() > kMaxIdleTotal) {
      drop = std::move(idle.front());
      idle.pop_front();
    }
  }
};

namespace {

// The access kind is ignored and readers lock exclusively too, since the unlock callback is not
// told which kind it ends.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ClientState*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ClientState*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// What libcurl writes for the transfer failures in which the server was not reached or gave no
// answer (its error buffer, else its code's text); see is_unreachable.
constexpr std::array<std::string_view, 12> kUnreachablePhrases{
    "Could not resolve host", "Could not resolve proxy", "Couldn't resolve host", "Failed to connect to",
    "Couldn't connect to server", "Connection refused", "timed out after", "Timeout was reached",
    "Empty reply from server", "Connection reset by peer", "Send failure", "Recv failure"};

std::string transfer_error(CURL* e, const Request& r, CURLcode code, const char* errbuf) {
  // The buffer holds the more specific text when libcurl wrote one; it starts out empty, so
  // otherwise the code's general text is used.
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  long os_errno = 0;
  // The system's error number is added only for connect, send and receive failures. A refused
  // connection thus ends in " (Connection refused)", which is also one of kUnreachablePhrases.
  if ((code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) &&
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
    detail += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
  return "error sending request for url (" + redact_url(r.url) + "): " + detail;
}

}  // namespace

// A case-sensitive search anywhere in the text, so it still works after a caller has put its own
// words in front. The reasons "request cancelled" and "deadline passed" match no phrase.
bool is_unreachable(std::string_view error_text) {
  return std::any_of(kUnreachablePhrases.begin(), kUnreachablePhrases.end(),
                     [&](std::string_view p) { return error_text.find(p) != std::string_view::npos; });
}

Result<Client> make_client(const Options& options) {
  if (Status s = global_init(); !s) return Err{s.error()};
  auto state = std::make_shared<ClientState>();
  state->options = options;
  // Zero means no limit: in_flight stays null and send skips the wait.
  if (options.max_in_flight > 0) state->in_flight = std::make_unique<Limiter>(options.max_in_flight);
  state->share = curl_share_init();
  if (!state->share) return Err{"HTTP client set-up failed: no share handle"};
  // The lock callbacks cast this pointer back to ClientState. They are installed here, before any
  // easy handle uses the share.
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // Connections are not shared through the share handle (libcurl's shared connection cache
  // is not safe across threads); each pooled slot keeps its own.
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // Lets a new slot resume a TLS session that another slot set up with the same server.
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client{std::move(state)};
}

Result<Client> shared_client(std::chrono::milliseconds total_timeout) {
  // Never destroyed: pool workers may still send through a client while the process exits.
  static auto* mu = new std::mutex;
  static auto* clients = new std::map<std::chrono::milliseconds::rep, Client>;
  // Held while a client is made as well, so two threads asking for the same timeout cannot both
  // create one.
  std::lock_guard lock(*mu);
  auto it = clients->find(total_timeout.count());
  if (it != clients->end()) return it->second;
  Options options;
  options.total_timeout = total_timeout;
  options.max_idle_per_host = kMaxIdleTotal;  // many books search the same server at once
  auto made = make_client(options);
  // A failure is not stored, so the next call tries again.
  if (!made.ok()) return made;
  clients->emplace(total_timeout.count(), made.value());
  return made;
}

// Performs one request and blocks until it ends. An HTTP error status is still a successful
// Result; errors are for requests that are invalid or got no complete answer. Any return before
// give_back destroys the slot and closes its connection, so a transfer that broke off is never
// reused.
Result<Response> send(const Client& client, const Request& request) {
  if (!client.state) return Err{"HTTP client is not set up"};
  ClientState& st = *client.state;
  if (Status s = check_request(request); !s) return Err{s.error()};
  std::string why;
  std::string origin = origin_of(request.url, &why);
  if (origin.empty() && !why.empty()) return Err{"Invalid URL (" + why + "): " + redact_url(request.url)};
  if (origin.empty()) return Err{"Invalid URL (only http and https addresses are allowed): " + redact_url(request.url)};

  // The reason to give up, or null to go on. When both apply, the cancel flag wins.
  auto stopped = [&]() -> const char* {
    if (request.cancel && request.cancel->load()) return "request cancelled";
    if (request.deadline && Clock::now() >= *request.deadline) return "deadline passed";
    return nullptr;
  };
  std::optional<Limiter::Hold> turn;  // held until the answer is read
  if (st.in_flight) turn.emplace(st.in_flight->hold());
  // Asked once the turn is held, so a cancel or deadline that came in the meantime ends the
  // request before a slot is taken.
  if (const char* why = stopped()) return Err{"error sending request for url (" + redact_url(request.url) + "): " + why};

  // Declared before the slot so that the slot (which points at them) goes first.
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlList headers;
  Mime mime;
  const std::string method = upper(request.method);
  const Options& o = st.options;

  std::unique_ptr<Slot> slot = st.take(origin);
  if (!slot) return Err{"HTTP client set-up failed: no transfer handle"};
  CURL* e = slot->easy;
  // Clears the options left by the slot's previous request; the open connection is kept, as it
  // belongs to the multi handle.
  curl_easy_reset(e);

  curl_easy_setopt(e, CURLOPT_SHARE, st.share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirect targets, so a server cannot send the transfer on to another scheme such as
  // file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Only reads follow a redirect: a write re-sent elsewhere (without its body, or as a GET) could
  // answer 2xx for nothing written, so any 3xx to another method is its final answer.
  const bool follow = method == "GET" || method == "HEAD";
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, in addition to the chain check above.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  // When unset, libcurl's own connect timeout applies.
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&resp.body, request.max_body_bytes};
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  // Rejects a body whose announced length is over the limit before it is read; on_body catches
  // those that announce none.
  if (request.max_body_bytes)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp.headers);

  bool ok = true;
  // libcurl takes "Name:" with nothing after it as an order to drop that header, and "Name;" as a
  // header with an empty value.
  for (const Header& h : request.headers)
    ok = ok && headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  ok = ok && headers.add("Expect:");  // no 100-continue round trip before large bodies

  if (!request.form.empty()) {
    mime.mime = curl_mime_init(e);
    ok = ok && mime.mime;
    for (const FormPart& p : request.form) {
      if (!ok) break;
      curl_mimepart* part = curl_mime_addpart(mime.mime);
      // The explicit size lets part data contain NUL bytes. The first step that fails skips the
      // rest and ends the loop on its next round.
      ok = part && curl_mime_name(part, p.name.c_str()) == CURLE_OK &&
           curl_mime_data(part, p.data.data(), p.data.size()) == CURLE_OK &&
           (p.file_name.empty() || curl_mime_filename(part, p.file_name.c_str()) == CURLE_OK) &&
           (p.content_type.empty() || curl_mime_type(part, p.content_type.c_str()) == CURLE_OK);
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.mime);
    // A form makes the request a POST by itself, so only other methods need their name set.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Setting just the name HEAD would leave libcurl waiting for a body that never comes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0; a
    // DELETE with an empty body sends none. A GET that has a body also comes this way.
    bool with_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (with_body) {
      // Given explicitly because the body may contain NUL bytes, at which libcurl would otherwise
      // stop counting.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // libcurl keeps the pointer without copying, so the request must stay unchanged until the
      // transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      // Without an explicit type libcurl would claim a urlencoded form.
      ok = ok && headers.add(request.content_type.empty() ? std::string("Content-Type:")
                                                          : "Content-Type: " + request.content_type);
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) return Err{"HTTP client out of memory"};
  // Set after the last add, since the first one changes the head pointer of the list.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  if (curl_multi_add_handle(slot->multi, e) != CURLM_OK) return Err{"HTTP client set-up failed: cannot start transfer"};
  CURLcode result = CURLE_OK;
  const char* abandoned = nullptr;
  bool done = false;
  while (!done) {
    int running = 0;
    // Does what can be done without blocking; the waiting is left to curl_multi_poll at the end of
    // the loop.
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(slot->multi, e);
      return Err{"error sending request for url (" + redact_url(request.url) + "): " + curl_multi_strerror(mc)};
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        // Copied out now, because the message is no longer valid once the handle is removed.
        result = m->data.result;
        done = true;
      }
    }
    // Checked before stopped, so an answer that completes just as the deadline passes is still
    // returned.
    if (done) break;
    if ((abandoned = stopped())) break;
    int wait_ms = kPollMs;
    if (request.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - Clock::now()).count();
      // The cast drops fractions, so 1 is added to wake just after the deadline and not before:
      // 3.7 ms left gives 3, then a wait of 4. With 500 ms left the wait is capped at kPollMs; a
      // deadline 10 ms past gives 0.
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, kPollMs));
    }
    // Returns early when the connection has something to do, so the wait limits how late a cancel
    // is noticed without slowing the transfer.
    curl_multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(slot->multi, e);  // closes the connection of an unfinished transfer

  if (abandoned) return Err{"error sending request for url (" + redact_url(request.url) + "): " + abandoned};
  // Comes before the general check, because the stop made by on_body also arrives as a failed
  // result and would get a less useful text.
  if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return Err{"error sending request for url (" + redact_url(request.url) + "): response body larger than " +
               std::to_string(request.max_body_bytes) + " bytes"};
  if (result != CURLE_OK) return Err{transfer_error(e, request, result, errbuf)};

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  char* final_url = nullptr;
  // The text belongs to the easy handle, so it is copied into the response before the slot moves
  // on.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) resp.url = final_url;
  // Detach everything that points into this call's locals before the slot is kept.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, nullptr);
  // After a redirect the open connection leads to the last host, not the one asked for, so the
  // origin comes from the final address.
  slot->origin = origin_of(resp.url.empty() ? request.url : resp.url);
  st.give_back(std::move(slot));
  return resp;
}

// The text is sent as given, without a check that it is JSON. The method may be in lower case, as
// send converts it.
Request json_request(std::string method, std::string url, std::string json_text) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.content_type = "application/json";
  return r;
}

// The first match wins, ignoring ASCII case. The value is a copy, and a header that is present but
// empty gives an empty string, not nullopt.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (text::equals_ascii_ci(h.name, name)) return h.value;
  return std::nullopt;
}

// Looked up by number, so it does not depend on the server sending a phrase. The views point at
// literals and stay valid.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// For example 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_line(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

// Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte. "/" is
// escaped too, so pass one segment at a time and not a whole path: "a b/c" gives "a%20b%2Fc".
std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case, where each byte turns into three characters.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A space becomes "%20", not "+", and "&", "=" and "+" are escaped, so a value cannot run into the
// next parameter.
std::string encode_query_value(std::string_view s) { return encode_path_segment(s); }

std::string without_userinfo(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The authority is taken to end at the first "/" only, so that a "?", "#" or "@" typed
  // unencoded into a password still counts as part of the user information.
  auto path_start = url.find('/', host_start);
  std::string_view authority =
      url.substr(host_start, path_start == std::string_view::npos ? url.npos : path_start - host_start);
  // The last "@" is taken, so a password may contain one: "u:p@q@h/x" gives "h/x".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

std::string redact_url(std::string_view url) {
  // User information must go before the cut below. For "u:p?q@h/x?k=1" this leaves "h/x?k=1" and
  // then "h/x"; cutting at the first "?" beforehand would leave "u:p", part of the password.
  std::string bare = without_userinfo(url);
  // Without a "?" or "#" the search gives npos, which min turns into the length, so nothing is
  // erased.
  bare.erase(std::min(bare.size(), bare.find_first_of("?#")));
  return text::echo(bare);
}

}  // namespace platform::http
