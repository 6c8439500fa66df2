// A hub for tests: a real HTTP and websocket server on 127.0.0.1 that
// speaks the machine protocol at /api/v1/machines/connect. It checks the
// bearer token before the upgrade, answering a wrong one with HTTP 401 as
// the real hub does, answers "hello" as each connection's plan says, records
// every frame the machine sends, in order, and lets the test send frames,
// close and drop the connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "testing/fakehub/git_host.h"

namespace varnel::net {
class HttpServer;
class Router;
class WebSocket;
}  // namespace varnel::net

namespace varnel::testing {

// One frame the machine sent.
struct HubFrame {
  int conn = 0;  // the connection it came on, from 1
  std::string type;
  std::string id;
  std::string thread_id;
  std::string user_id;
  std::string data;  // raw JSON of the data, "" when none
  std::string text;  // the whole message
};

// How the hub treats one connection, from its upgrade on.
struct HubPlan {
  // Answer the upgrade with this HTTP status (403, 500, ...) instead of
  // accepting it; 0 accepts. The rest of the plan then does not apply.
  int refuse = 0;
  enum class Answer {
    kWelcome,  // a welcome frame (for `welcome_user`, or the paired person)
    kFrame,    // `frame` instead of a welcome
    kClose,    // close with `close_code` and `close_reason`
    kSilent,   // nothing at all; the connection stays open
  };
  Answer answer = Answer::kWelcome;
  std::string welcome_user;  // "" means the paired person
  // Extra keys of the welcome's data, as JSON object members ("\"notifies\":true").
  std::string welcome_extra;
  std::string frame;
  int close_code = 0;
  std::string close_reason;
  // After the welcome, drop the connection (no close handshake) once this
  // many frames were read; 0 never.
  int drop_after = 0;
  // After the welcome, stop reading once this many frames were read, so
  // pings go unanswered, until ResumeReading; 0 never.
  int stop_reading_after = 0;
};

class FakeHub {
 public:
  struct Options {
    std::string token = "machine-token";
    std::string user_id = "user-1";
    std::string machine_id = "machine-1";
    // Share ids whose tunnels /api/v1/port-share-tunnels/<id> are served.
    std::vector<std::string> share_ids;
    // The largest request body served; a larger one is answered 413.
    size_t max_body = 64 << 20;
  };

  static std::unique_ptr<FakeHub> Start(Options options);
  static std::unique_ptr<FakeHub> Start() { return Start(Options{}); }
  ~FakeHub();

  // The hub address to give the machine: "http://127.0.0.1:<port>".
  std::string URL() const;
  // A hub address whose every websocket upgrade is answered with the HTTP
  // `status` (401, 403, 500, ...). A plan's `refuse` does the same on the
  // machine path itself.
  std::string RefusingURL(int status) const;
  // Git hosting under "<URL()>/git/" (git's own git-http-backend).
  GitHost& Git() const { return *git_; }
  std::string GitURL() const { return URL() + "/git/"; }

  // Plans for the coming connections, in order; when none is left, a
  // connection is welcomed for the paired person.
  void Plan(HubPlan plan);

  // Sends one message on the current connection.
  Status Send(const std::string& text);
  Status SendFrame(const std::string& type, const std::string& thread_id, const std::string& data,
                   const std::string& id = "", std::optional<std::string> user_id = std::nullopt);
  // Closes the current connection with a close handshake.
  void Close(int code, const std::string& reason);
  // Drops the current connection at once.
  void Drop();
  // Lets a connection that stopped reading (stop_reading_after) go on.
  void ResumeReading();
  // Bytes the machine sent that wait unread in the hub's sockets, as the
  // kernel counts them; shows that a ping reached a hub that stopped
  // reading.
  size_t UnreadBytes() const;

  // Websocket connections accepted so far, and upgrades refused (a wrong
  // token, a plan's `refuse`, the refusing address).
  int Connections() const;
  int Refusals() const;
  // The close code and reason the machine sent on connection `conn`.
  std::optional<std::pair<int, std::string>> MachineClose(int conn) const;
  // Every frame received so far, in order.
  std::vector<HubFrame> Frames() const;
  std::vector<HubFrame> FramesOfType(const std::string& type) const;

  // Waits (real time) until `pred` holds over the received frames.
  bool WaitFrames(const std::function<bool(const std::vector<HubFrame>&)>& pred,
                  Duration limit = seconds(30)) const;
  bool WaitFrame(const std::string& type, Duration limit = seconds(30)) const;
  bool WaitConnections(int n, Duration limit = seconds(30)) const;
  bool WaitRefusals(int n, Duration limit = seconds(30)) const;

  // Attachments: GET /api/v1/machine-attachments/<id> with the machine
  // token answers `bytes`; an unknown id answers 404. The paths asked for,
  // as sent, in order.
  void AddAttachment(const std::string& id, std::string bytes);
  std::vector<std::string> AttachmentRequests() const;
  // The hub's HTTP API for the person signed in to the window
  // (fakehub_api.cc): GET /api/v1/me, POST /api/v1/machines, GET
  // /api/v1/repositories, GET /api/v1/threads/<id> and POST
  // /api/v1/auth/desktop/token. A request without a known session cookie
  // gets 401; errors carry {"error":{"message":...}}. Registering answers
  // with the hub's machine id and token, so the machine can connect.
  struct Person {
    std::string id, name, email;
  };
  struct ApiCall {
    std::string method;
    std::string target;   // as sent, under /api/v1
    std::string session;  // the varnel_session cookie, "" when none
    std::string body;
  };
  // Requests carrying this varnel_session value are this person's.
  void AddSession(const std::string& session, Person person);
  // The next request of `method` to `target` (e.g. "/api/v1/machines")
  // gets this answer instead of its own.
  void Answer(const std::string& method, const std::string& target, int status, std::string body);
  // The list GET /repositories answers with, as the JSON text of an array.
  void SetRepositories(std::string json);
  void SetThread(const std::string& id, std::string title, std::string machine_id);
  // A browser sign-in code that turns into `session`.
  void AddDesktopCode(const std::string& code, const std::string& verifier, std::string session);
  // The same for the verifier whose S256 challenge is `challenge`.
  void AddChallengeCode(const std::string& code, const std::string& challenge, std::string session);
  std::vector<ApiCall> ApiCalls() const;
  // Calls of `method` to `target`.
  int ApiCount(const std::string& method, const std::string& target) const;
  bool WaitApiCount(const std::string& method, const std::string& target, int n,
                    Duration limit = seconds(30)) const;
  // Live tunnels (fakehub_live.cc). The machine dials
  // /api/v1/machines/live with its token and a ticket in
  // "X-Varnel-Ticket"; a viewer dials ViewerURL(ticket) and the hub pairs
  // the two ends, relaying every message and passing a close on with its
  // code and reason. Share tunnels /api/v1/port-share-tunnels/<id> with
  // the token call the share hook, which asks the sharing machine for its
  // end (returning the ticket it put in the request); that end is relayed,
  // and when none comes the tunnel is closed with 4400 and `reason`.
  std::string ViewerURL(const std::string& ticket) const;
  struct ShareAsk {
    std::string ticket;  // "" refuses at once
    // Waits for the machine's refusal of the ask; "" when it answered yes.
    std::function<std::string()> refusal;
  };
  void OnShareTunnel(std::function<ShareAsk(const std::string& share_id)> hook);
  // Live ends of the machine that arrived, and how many are open now.
  int LiveEnds() const;
  int OpenLiveEnds() const;
  // The tickets the machine sent, in order; and the share ids asked for.
  std::vector<std::string> LiveTickets() const;
  std::vector<std::string> ShareTunnels() const;
  struct LiveRelay;
  struct Api;

  // The hub's web side (fakehub_web.cc): GET / is an HTML page, POST
  // /api/v1/auth/email answers 204, /ws/echo is a websocket that sends
  // every message back, GET /silent is never answered (it is held until
  // its connection closes), and any other path the API does not serve
  // answers what SetWeb set, or 404. Every such call is recorded but
  // those to /silent, which are counted: all so far, and those held now.
  struct WebAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  struct WebCall {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  void SetWeb(const std::string& method, const std::string& path, WebAnswer answer);
  std::vector<WebCall> WebCalls() const;
  int SilentCalls() const;
  int SilentHeld() const;
  // The live tunnels opened at /api/v1/threads/<id>/live..., which echo
  // every message.
  std::vector<WebCall> LiveCalls() const;
  // Hands each later live tunnel of a thread to `hook` instead of echoing
  // it (a test's stand-in for the machine at the far end); the tunnel ends
  // when the hook returns.
  void OnThreadLive(std::function<void(const WebCall& call, std::unique_ptr<net::WebSocket> ws)> hook);
  struct Web;

  // Handoff packages (fakehub_moves.cc). PUT /api/v1/machine-moves/<...>
  // with the machine token appends its body to the package of that path
  // (each part recorded with its query, so "last=1" shows); GET of the path
  // answers the package whole, or what SetMove put there, or 404.
  struct MovePart {
    std::string path;
    std::string query;
    std::string body;
  };
  void SetMove(const std::string& path, std::string bytes);
  std::string Move(const std::string& path) const;
  std::vector<MovePart> MoveParts() const;
  // Every later part is answered with `status` and `body` (413 with the
  // hub's error JSON, say) and kept out of the package.
  void AnswerMoveParts(int status, std::string body);
  // Raw file uploads: PUT /api/v1/machine-files/<ticket> with the machine
  // token, answered 204.
  struct RawUpload {
    std::string ticket;
    std::string content_length;  // the header as sent
    std::string body;
  };
  std::vector<RawUpload> RawUploads() const;
  bool WaitRawUploads(size_t n, Duration limit = seconds(30)) const;
  struct Moves;

  // Chief conversation packages (fakehub_chiefs.cc). PUT
  // /api/v1/machine-chief/<...> with the machine token keeps its body as
  // the package of that path, answered 204 (or as AnswerChiefUploads
  // says, then kept out); GET of the path answers it, or 404. GET
  // /api/v1/machine-chief-latest/<thread> answers what SetChiefLatest put
  // there with its digest in X-Varnel-Sha256, or 404.
  struct ChiefUpload {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string sha256;  // X-Varnel-Sha256 as sent
    std::string body;
  };
  void SetChief(const std::string& path, std::string bytes);
  std::string Chief(const std::string& path) const;
  std::vector<ChiefUpload> ChiefUploads() const;
  void AnswerChiefUploads(int status, std::string body);
  void SetChiefLatest(const std::string& thread_id, std::string bytes, std::string sha256);
  // The paths of every GET of a package or a latest package, in order.
  std::vector<std::string> ChiefGets() const;
  struct Chiefs;

  // App builds (fakehub_artifacts.cc): PUT /api/v1/machines/artifacts with
  // the machine token keeps the body and headers under its X-Varnel-Ticket
  // and answers ArtifactStatus (200 at first); GET with a ticket answers
  // what was kept, or 404.
  struct Artifact {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::optional<Artifact> ArtifactOf(const std::string& ticket) const;
  void SetArtifact(const std::string& ticket, std::string body);
  void ArtifactStatus(int status);
  // GETs of artifacts so far.
  int ArtifactGets() const;
  // While held, each GET of an artifact is counted and then waits until
  // the release.
  void HoldArtifacts();
  void ReleaseArtifacts();
  struct Artifacts;

 private:
  void addMoves(net::Router& router);
  void addChiefs(net::Router& router);
  void addArtifacts(net::Router& router);
  void addApi(net::Router& router);
  void addWeb(net::Router& router);
  void addLive(net::Router& router);
  void stopLive();
  explicit FakeHub(Options options);
  // The answer to an upgrade that is refused, or nullopt to accept it.
  std::optional<int> refusal(const std::string& authorization);
  void serve(std::unique_ptr<net::WebSocket> ws);
  HubPlan nextPlan();
  std::shared_ptr<net::WebSocket> current() const;
  template <typename Pred>
  bool waitLocked(Duration limit, Pred pred) const;

  const Options o_;
  std::unique_ptr<GitHost> git_;
  std::unique_ptr<net::HttpServer> server_;
  // State below is protected by mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<HubPlan> plans_;
  std::vector<HubFrame> frames_;
  int connections_ = 0;
  int refusals_ = 0;
  bool resume_ = false;
  bool stopping_ = false;
  std::shared_ptr<net::WebSocket> current_;
  std::vector<std::optional<std::pair<int, std::string>>> closes_;  // per connection
  std::map<std::string, std::string> attachments_;
  std::vector<std::string> attachment_requests_;
  std::shared_ptr<Api> api_;              // set by addApi; has its own lock
  std::shared_ptr<Web> web_;              // set by addWeb; has its own lock
  std::shared_ptr<LiveRelay> live_;       // set by addLive; has its own lock
  std::shared_ptr<Moves> moves_;          // set by addMoves; has its own lock
  std::shared_ptr<Chiefs> chiefs_;        // set by addChiefs; has its own lock
  std::shared_ptr<Artifacts> artifacts_;  // set by addArtifacts; has its own lock
};

}  // namespace varnel::testing
