#include "internal/sysvitals/docker.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace varnel::sysvitals {

namespace {

namespace json = boost::json;

constexpr Duration kDockerTimeout = seconds(5);
constexpr size_t kMaxContainers = 40;
constexpr size_t kStatsAtOnce = 6;

const json::value* at(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}

std::string text(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

double number(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return 0;
}

uint64_t counter(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<uint64_t>(v->get_int64());
  if (v->is_double()) return v->get_double() < 0 ? 0 : static_cast<uint64_t>(v->get_double());
  return 0;
}

const json::value* path(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* cur = &v;
  for (std::string_view k : keys) {
    cur = at(*cur, k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

int stateRank(std::string_view s) {
  if (s == "running") return 0;
  if (s == "paused" || s == "restarting") return 1;
  return 2;
}

void fillStats(const json::value& st, VitalsContainer& c) {
  double dc = number(path(st, {"cpu_stats", "cpu_usage", "total_usage"})) -
              number(path(st, {"precpu_stats", "cpu_usage", "total_usage"}));
  double ds = number(path(st, {"cpu_stats", "system_cpu_usage"})) -
              number(path(st, {"precpu_stats", "system_cpu_usage"}));
  double cpus = number(path(st, {"cpu_stats", "online_cpus"}));
  if (cpus <= 0) cpus = 1;
  c.cpu = dc <= 0 || ds <= 0 ? 0 : Round1(dc / ds * cpus * 100);
  uint64_t cache = counter(path(st, {"memory_stats", "stats", "inactive_file"}));
  if (cache == 0) cache = counter(path(st, {"memory_stats", "stats", "total_inactive_file"}));
  uint64_t usage = counter(path(st, {"memory_stats", "usage"}));
  c.mem = cache > usage ? usage : usage - cache;
  c.mem_limit = counter(path(st, {"memory_stats", "limit"}));
}

// The status line as the engine's answers usually carry it.
std::string statusText(int status) {
  std::string_view reason;
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    default:
      return std::to_string(status);
  }
  return fmt::format("{} {}", status, reason);
}

bool isSocket(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Result<json::value> Docker::get(const Context& ctx, const std::string& p) const {
  net::HttpResponse resp = TRY(client_.Do(ctx, net::HttpRequest{"GET", base_ + p, {}, {}}));
  if (resp.status != 200) {
    return Failf("docker: {}", statusText(resp.status));
  }
  Result<json::value> v = ParseJson(resp.body);
  if (!v) return Fail(Wrap(v.error(), "docker: unreadable answer"));
  return v;
}

VitalsDocker Docker::Read(const Context& parent) const {
  ScopedContext ctx(WithTimeout(parent, kDockerTimeout));
  VitalsDocker out;
  Result<json::value> list = get(ctx, "/containers/json?all=1");
  if (!list || !list->is_array()) {
    out.error = std::string(kDockerUnreadable);
    return out;
  }
  struct Entry {
    std::string full_id;
    VitalsContainer c;
  };
  std::vector<Entry> all;
  for (const json::value& item : list->get_array()) {
    Entry e;
    e.full_id = text(at(item, "Id"));
    std::string name;
    if (const json::value* names = at(item, "Names");
        names != nullptr && names->is_array() && !names->get_array().empty())
      name = text(&names->get_array()[0]);
    if (name.starts_with("/")) name.erase(0, 1);
    e.c.id = e.full_id.substr(0, 12);
    e.c.name = name.empty() ? e.full_id : name;
    e.c.image = text(at(item, "Image"));
    e.c.state = text(at(item, "State"));
    e.c.status = text(at(item, "Status"));
    all.push_back(std::move(e));
  }
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    int ra = stateRank(a.c.state), rb = stateRank(b.c.state);
    return ra != rb ? ra < rb : a.c.name < b.c.name;
  });
  if (all.size() > kMaxContainers) all.resize(kMaxContainers);

  std::vector<size_t> running;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].c.state == "running") running.push_back(i);
  // Each fetcher takes the next running container until none is left, so
  // at most kStatsAtOnce requests are open at a time.
  std::atomic<size_t> next{0};
  auto fetch = [&] {
    for (size_t k; (k = next.fetch_add(1)) < running.size();) {
      Entry& e = all[running[k]];
      if (Result<json::value> st = get(ctx, "/containers/" + e.full_id + "/stats?stream=false"))
        fillStats(*st, e.c);
    }
  };
  {
    std::vector<std::jthread> fetchers;
    for (size_t i = 0; i < std::min(kStatsAtOnce, running.size()); ++i) {
      try {
        fetchers.emplace_back(fetch);
      } catch (const std::system_error&) {
        break;  // the fetchers already running take the rest
      }
    }
    if (fetchers.empty()) fetch();
  }
  for (Entry& e : all) out.containers.push_back(std::move(e.c));
  return out;
}

std::vector<std::string> dockerSockets(const std::string& home) {
  return {"/var/run/docker.sock", home + "/.docker/run/docker.sock", home + "/.colima/default/docker.sock",
          home + "/.orbstack/run/docker.sock", home + "/.rd/docker.sock"};
}

std::optional<Docker> defaultDocker() {
  net::HttpClientOptions o;
  o.timeout = kDockerTimeout;
  const char* host = std::getenv("DOCKER_HOST");
  std::string sock;
  if (host != nullptr && *host != '\0') {
    std::string_view h = host;
    if (h.starts_with("tcp://")) return Docker("http://" + std::string(h.substr(6)), net::HttpClient(o));
    if (!h.starts_with("unix://")) return std::nullopt;
    sock = std::string(h.substr(7));
  } else {
    const char* home = std::getenv("HOME");
    for (const std::string& p : dockerSockets(home != nullptr ? home : "")) {
      if (isSocket(p)) {
        sock = p;
        break;
      }
    }
    if (sock.empty()) return std::nullopt;
  }
  o.unix_socket = sock;
  // The host name is never looked up: every connection dials the socket.
  return Docker("http://docker.local", net::HttpClient(o));
}

}  // namespace varnel::sysvitals
