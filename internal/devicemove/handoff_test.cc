// A session's checkout packed on one device, sent through the fake hub in
// parts, received on another and put in place: what the person sees there
// equals what they left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/claude/transcript.h"
#include "internal/base/clock.h"
#include "internal/devicemove/arrival.h"
#include "internal/devicemove/handoff_test.h"
#include "internal/devicemove/pack.h"
#include "internal/devicemove/unpack.h"
#include "internal/git/run.h"
#include "internal/net/http.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::devicemove {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using varnel::testing::bg;
using varnel::testing::FakeHub;

// The same id goes to the sender as move_id and to receive() in receiveAt, and it is also the last
// segment of kUpload, so the two constants have to change together.
constexpr char kMove[] = "move-1";
constexpr char kUpload[] = "/api/v1/machine-moves/move-1";
// Passed both to arriveRepo and as arrival.thread, so the arrival and its undo speak of one
// thread.
constexpr char kThread[] = "thread-0001-abcd";

// Records the lines an arrival tells the person, so a test can compare them in order. The
// submodule step is a no-op, which keeps these tests to the checkout itself.
class Host : public ArrivalHost {
 public:
  void progress(const std::string& text) override { notes.push_back(text); }
  void submodules(const Context&, const std::string&) override {}
  std::vector<std::string> notes;
};

// The request each test starts from: one repository, and a conversation that has a reason but no
// files, which packs as "summary". The tips are filed under "sender", the name the refusal
// messages use for this repository. The request carries just the public half of the key, so a test
// must keep the whole key for receiveAt.
PackRequest requestFor(const Key& key, const Repos& r, std::vector<std::string> tips) {
  return PackRequest{.move_id = kMove,
                     .key = key.Public(),
                     .upload = kUpload,
                     .to_name = "Laptop",
                     .tips = {{"sender", std::move(tips)}},
                     .man = {.from_os = "darwin", .from_home = testing::TestRoot(), .from_dir = r.sender},
                     .repos = {factsOf(r.sender, r.origin)},
                     .conversation = {.reason = "the agent had not started a conversation yet"},
                     .clone_root = testing::MakeTempDir("clone-root")};
}

// A sender with every kind of change on a branch the receiver lacks.
Repos busySender() {
  // The result has a branch with one commit of its own, and on top of it staged, unstaged, deleted
  // and untracked changes. Tests compare whole states against it, so a change added here is
  // checked in them too.
  Repos r = MakeRepos();
  const std::string& s = r.sender;
  // The receiver lacks both this commit and the branch, so the pack needs a bundle even when it is
  // told the receiver's HEAD.
  Sh(s, "git checkout --quiet -b feature && echo three >> src/a.txt && git commit --quiet -am unpushed");
  // The index holds one line and the file on disk two. An arrival that restored the file alone
  // would lose the difference between staged and unstaged text.
  Sh(s, "echo staged > staged.txt && git add staged.txt && echo 'and then some' >> staged.txt");
  // The two deletions differ: old.txt is gone from the index as well, drop.txt just from the
  // folder. Both have to show up in the manifest's deleted list.
  Sh(s, "echo edited >> README && git rm --quiet old.txt && rm drop.txt");
  // An untracked file two folders deep and a symlink: the folders must be made on arrival, and the
  // link must stay a link.
  Sh(s, "mkdir -p notes/deep && echo untracked > notes/deep/n.txt && ln -s src/a.txt link");
  // The executable bit is part of what has to survive the trip.
  Sh(s, "printf '#!/bin/sh\\necho hi\\n' > run.sh && chmod 755 run.sh");
  // Names a plain tar header cannot hold: long, and not ASCII.
  Sh(s, "mkdir -p " + std::string(120, 'd') + " && echo long > " + std::string(120, 'd') + "/" +
            std::string(90, 'f') + " && echo accent > caf\xc3\xa9.txt");
  return r;
}

// What was received together with the spool folder it was unpacked into. They travel as a pair
// because arriveRepo and placeConversation later read the files under that folder.
struct Inbox {
  Spool spool;
  Received got;
};

// Plays the receiving device: makes a spool under a fresh root, then fetches and unpacks the move
// into its "x" subfolder. Callers build the same "/x" path again when they place things. A failure
// in either step is returned as the error.
Result<Inbox> receiveAt(FakeHub& hub, const Key& key) {
  Spool spool = TRY(spoolDir(testing::MakeTempDir("receiver-root")));
  Received got = TRY(receive(bg(), Hub{hub.URL(), "machine-token"}, kUpload, key, kMove, spool.dir() + "/x"));
  return Inbox{std::move(spool), std::move(got)};
}

// The whole round trip: pack, upload, receive, place, compare, undo. Later tests take one stage of
// it and vary the conditions.
TEST(Handoff, AWorktreeArrivesAsThePersonLeftIt) {
  const Repos r = busySender();
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto hub = FakeHub::Start();
  // The receiver's HEAD is the one tip given, so the bundle has to add just what feature has
  // beyond it.
  PackRequest req = requestFor(*key, r, {trimmed(Sh(r.receiver, "git rev-parse HEAD"))});
  std::vector<std::string> notes;
  auto packed = packSession(bg(), req, Hub{hub->URL(), "machine-token"},
                            [&](const std::string& t) { notes.push_back(t); });
  ASSERT_TRUE(packed) << packed.error().message();
  // The count is of bytes as the hub stored them, not of the files before packing.
  EXPECT_EQ(packed->bytes, static_cast<int64_t>(hub->Move(kUpload).size()));
  EXPECT_EQ(packed->files, statusCount(r.sender));
  EXPECT_EQ(packed->conversation, "summary");
  EXPECT_EQ(packed->why, "the agent had not started a conversation yet");
  // An upload this small gives just the opening line; the running progress lines are tested with
  // PartSender below.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], ::testing::StartsWith("Sending the session to Laptop ("));
  EXPECT_TRUE(fs::is_empty(req.clone_root + "/.varnel-handoff")) << "the spool folder is gone";
  const auto parts = hub->MoveParts();
  ASSERT_EQ(parts.size(), 1u);
  // The data fits in one part, which is therefore also the last and carries the marker.
  EXPECT_EQ(parts[0].query, "last=1");

  auto arrived = receiveAt(*hub, *key);
  ASSERT_TRUE(arrived) << arrived.error().message();
  const manifestRepo& m = arrived->got.man.repos.at(0);
  EXPECT_TRUE(m.bundle);
  EXPECT_TRUE(m.staged);
  EXPECT_EQ(m.branch, "feature");
  EXPECT_THAT(m.deleted, ::testing::UnorderedElementsAre("old.txt", "drop.txt"));

  // Not const, because arriveRepo writes the branch it settled on into place.branch.
  placeRepo place{
      .man = m, .name = "repo", .clone = r.receiver, .dir = r.receiver + "/.varnel/worktrees/abcd"};
  arrival a{.thread = kThread};
  Host host;
  ASSERT_TRUE(arriveRepo(bg(), host, kThread, 0, place, arrived->spool.dir() + "/x", a, "Laptop"));
  // Compares the new worktree with the sender's checkout as a whole, so staged and unstaged
  // changes must each be back in their own place.
  EXPECT_EQ(State(place.dir), State(r.sender));
  EXPECT_EQ(place.branch, "feature");
  EXPECT_EQ(Sh(r.receiver, "git for-each-ref refs/varnel"), "") << "the handoff ref is gone";
  ASSERT_EQ(a.refs.size(), 1u);
  EXPECT_EQ(a.refs[0].ref, "refs/heads/feature");
  // An empty old value records that the branch did not exist before. The undo then deletes it,
  // where a branch with an old commit is set back to that commit.
  EXPECT_EQ(a.refs[0].old, "");

  // A drop undoes it: the worktree and the new branch go.
  undoArrival(bg(), a, nullptr);
  EXPECT_FALSE(fs::exists(place.dir));
  EXPECT_EQ(Sh(r.receiver, "git branch --list feature"), "");
}

// Calls packRepo directly with three kinds of tip: one this device has, one it does not know, and
// ones that are not commit ids. They lead to no bundle, a full bundle and a refusal.
TEST(Handoff, ABundleHoldsOnlyTheCommitsTheOtherDeviceLacks) {
  const Repos r = MakeRepos();
  auto key = NewKey();
  ASSERT_TRUE(key);
  const std::string head = trimmed(Sh(r.sender, "git rev-parse HEAD"));
  const std::string spool = testing::MakeTempDir("spool");
  const RepoFacts facts = factsOf(r.sender, r.origin);

  // The tip equals HEAD and the checkout has no changes, so neither a bundle nor a staged patch is
  // needed.
  auto known = packRepo(bg(), 0, facts, {head}, spool);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_FALSE(known->bundle) << "the other device has HEAD";
  EXPECT_FALSE(known->staged);
  EXPECT_EQ(known->head, head);
  // A false flag is left out of the JSON altogether, not written as false.
  EXPECT_EQ(EncodeJson(*known).find("\"bundle\""), std::string::npos);

  // A well-formed tip this device does not have is dropped: all of HEAD.
  auto unknown = packRepo(bg(), 1, facts, {std::string(40, 'e')}, spool);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->bundle);
  // The index passed to packRepo names the file: 1 gives repos/1.bundle. The first column of
  // list-heads is the commit, which must be the sender's HEAD.
  EXPECT_EQ(trimmed(Sh(spool, "git bundle list-heads repos/1.bundle | cut -d' ' -f1")), head);

  // Upper-case hex, 39 digits instead of 40, and a ref name. Each comes after a good tip, so one
  // bad entry is enough to refuse the whole pack.
  for (const std::string& bad : {std::string(40, 'E'), std::string(39, 'a'), std::string("HEAD")}) {
    auto refused = packRepo(bg(), 2, facts, {head, bad}, spool);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The commits the hub names for sender are not commits (\"" + bad + "\"), so nothing was sent.");
  }
}

TEST(Handoff, APackOverTheCapSendsNothing) {
  const Repos r = MakeRepos();
  // 2147483649 is 2^31 + 1, one byte over 2 GiB. truncate sets the length without writing that
  // data, so the test stays quick. The size rounds to 2.0 GB, which is why the message shows 2.0
  // GB against a cap of 2 GB.
  Sh(r.sender, "truncate -s 2147483649 big.bin");
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto hub = FakeHub::Start();
  auto packed = packSession(bg(), requestFor(*key, r, {}), Hub{hub->URL(), "machine-token"}, nullptr);
  ASSERT_FALSE(packed);
  EXPECT_EQ(
      packed.error().message(),
      "This handoff is about 2.0 GB, more than the 2 GB a handoff carries. The largest: big.bin (2.0 GB). "
      "Commit and push the large files first (or add them to .gitignore if they are generated), then try "
      "again.");
  // The size is checked before the upload starts, so the hub has not received even a first part.
  EXPECT_TRUE(hub->MoveParts().empty());
}

TEST(Handoff, TheHubsRefusalsReadAsThePersonShouldSeeThem) {
  const Repos r = MakeRepos();
  auto key = NewKey();
  ASSERT_TRUE(key);
  // Status 204 marks the rows where the hub would accept the upload and the refusal comes from the
  // sender's own check of the address: a query string, a ".." segment, another route. In the other
  // rows the hub refuses. A JSON error message is shown alone, a plain body is trimmed and put
  // after the status, and an empty body leaves the text ending at the colon.
  struct Case {
    int status;
    std::string body;
    std::string upload;
    std::string want;
  } cases[] = {
      {413, R"({"error":{"message":"This handoff is larger than your plan allows."}})", kUpload,
       "This handoff is larger than your plan allows."},
      {413, "too big\n", kUpload,
       "The session could not be sent: the hub answered 413 Request Entity Too Large: too big"},
      {500, "", kUpload, "The session could not be sent: the hub answered 500 Internal Server Error:"},
      {204, "", "/api/v1/machine-moves/m?x=1",
       "The session could not be sent: " + std::string(kNotAHandoffs)},
      {204, "", "/api/v1/machine-moves/../files/t",
       "The session could not be sent: " + std::string(kNotAHandoffs)},
      {204, "", "/api/v1/other/m", "The session could not be sent: " + std::string(kNotAHandoffs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new hub for each row, so the parts counted below belong to that row.
    auto hub = FakeHub::Start();
    if (c.status != 204) hub->AnswerMoveParts(c.status, c.body);
    PackRequest req = requestFor(*key, r, {});
    req.upload = c.upload;
    auto packed = packSession(bg(), req, Hub{hub->URL(), "machine-token"}, nullptr);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.want);
    if (c.status == 204) {
      EXPECT_TRUE(hub->MoveParts().empty()) << "nothing is sent to a refused address";
    }
  }
  PackRequest req = requestFor(*key, r, {});
  // With both the key and the hub empty the error is still the one about the key, so a missing key
  // is noticed before the hub matters.
  req.key.clear();
  EXPECT_EQ(packSession(bg(), req, Hub{}, nullptr).error().message(), kNoKey);
}

TEST(PartSender, SendsWholePartsThenTheLastAndTellsProgressAtMostEvery3s) {
  auto hub = FakeHub::Start();
  FakeClock clock;
  std::vector<std::string> notes;
  // The hub address ends in a slash here, yet the recorded paths equal kUpload, so joining the two
  // must not double the slash. The fake clock makes the 3 second spacing exact without waiting.
  PartSender sender(bg(), {.hub = {hub->URL() + "/", "machine-token"},
                           .path = kUpload,
                           .total = 3 * static_cast<int64_t>(kPartSize),
                           .clock = &clock,
                           .progress = [&](const std::string& t) { notes.push_back(t); }});
  const std::string part(kPartSize, 'x');
  ASSERT_TRUE(sender.Write(part));  // at once: no line
  clock.Advance(seconds(3));
  // Two writes fill one part: 100 bytes do not go out as a part of their own, and the recorded
  // part is full size. It is the second of three, hence 16 MB of about 24 MB.
  ASSERT_TRUE(sender.Write(part.substr(0, 100)));
  ASSERT_TRUE(sender.Write(part.substr(100)));  // 3 s on: a line
  ASSERT_TRUE(sender.Write(part));              // right after it: none
  clock.Advance(seconds(10));
  ASSERT_TRUE(sender.Close());  // the last part: none
  // Closing twice is allowed and sends nothing more: the count below stays at four parts.
  ASSERT_TRUE(sender.Close());
  EXPECT_THAT(notes, ElementsAre("Sending the session… 16 MB of about 24 MB sent."));
  const auto parts = hub->MoveParts();
  // Three full parts and an empty fourth. The data ends exactly on a part boundary, and the end
  // still has to be marked with last=1, so a part without a body carries the marker.
  ASSERT_EQ(parts.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].body.size(), kPartSize);
    EXPECT_EQ(parts[i].query, "");
    EXPECT_EQ(parts[i].path, kUpload);
  }
  EXPECT_EQ(parts[3].body, "");
  EXPECT_EQ(parts[3].query, "last=1");
  EXPECT_EQ(sender.sent(), 3 * static_cast<int64_t>(kPartSize));
}

// The place for the first repository of a received move: a worktree folder inside the receiver's
// clone. Each call starts with no branch set, which matters when one move is placed twice.
placeRepo placeFor(const Repos& r, const Inbox& got) {
  return placeRepo{.man = got.got.man.repos.at(0),
                   .name = "repo",
                   .clone = r.receiver,
                   .dir = r.receiver + "/.varnel/worktrees/w"};
}

// Stands for one device in the conversation tests. The home folder is what sets sender and
// receiver apart; both report the same system and know just the "claude" agent.
class Agents : public ConversationHost {
 public:
  explicit Agents(std::string home) : home_(std::move(home)) {}
  AgentProgram program(const std::string&, const std::string&) const override { return {}; }
  Result<std::string> home() const override { return home_; }
  std::vector<std::string> environment() const override { return {}; }
  bool hasAgent(const std::string& provider) const override { return provider == "claude"; }
  std::string osName() const override { return "darwin"; }

 private:
  std::string home_;
};

// Sends a transcript with a side folder from one home to another. The agent's folder name comes
// from the checkout's path, so the files must land under a different name, and paths inside the
// transcript must follow the new worktree.
TEST(Handoff, TheConversationTravelsAndLandsForTheNewFolder) {
  const Repos r = busySender();
  const std::string id = "5b0c2f4e-1a2b-4c3d-8e9f-0123456789ab";
  const std::string send_home = testing::MakeTempDir("send-home");
  const std::string project = send_home + "/.claude/projects/" + agent::claude::ProjectFolder(r.sender);
  fs::create_directories(project + "/" + id);
  // The sender's path stands twice, as the cwd field and inside the message text, so the check at
  // the end shows that both are rewritten.
  testing::WriteFile(project + "/" + id + ".jsonl", R"({"type":"user","cwd":")" + r.sender +
                                                        R"(","message":{"content":"look at )" + r.sender +
                                                        R"(/src/a.txt"}})" + "\n");
  testing::WriteFile(project + "/" + id + "/tool-results.txt", "side");
  const Agents sender(send_home);
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto hub = FakeHub::Start();
  PackRequest req = requestFor(*key, r, {trimmed(Sh(r.receiver, "git rev-parse HEAD"))});
  // Replaces the conversation from requestFor, which had a reason and no files. An empty reason
  // means the files were found, and the pack then reports "exact" instead of "summary".
  req.conversation = conversationFiles(sender, "claude", "", id);
  ASSERT_EQ(req.conversation.reason, "");
  req.provider = "claude";
  req.session_id = id;
  auto packed = packSession(bg(), req, Hub{hub->URL(), "machine-token"}, nullptr);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->conversation, "exact");
  EXPECT_EQ(packed->why, "");

  auto arrived = receiveAt(*hub, *key);
  ASSERT_TRUE(arrived) << arrived.error().message();
  const manifest& man = arrived->got.man;
  EXPECT_EQ(man.provider, "claude");
  EXPECT_EQ(man.session_id, id);
  std::vector<placeRepo> places{placeFor(r, *arrived)};
  arrival a{.thread = kThread};
  Host host;
  const std::string x = arrived->spool.dir() + "/x";
  ASSERT_TRUE(arriveRepo(bg(), host, kThread, 0, places[0], x, a, ""));
  // The session ran at the root of its one repository, so its working folder is the worktree
  // itself.
  const std::string work_dir = workDirFor(false, false, places, "", man.sub);
  EXPECT_EQ(work_dir, places[0].dir);

  const std::string receive_home = testing::MakeTempDir("receive-home");
  const Agents receiver(receive_home);
  std::vector<std::string> made;
  // Returns the reason the conversation could not be placed, or an empty string on success. The
  // path pairs map the sender's folders to the new ones, and the callback is told of each folder
  // made, here just the agent's project folder.
  const std::string why = placeConversation(
      receiver, {.provider = "claude", .session_id = id}, arrivalPairs(man, work_dir, places, "", ""),
      work_dir, x, arrived->got.names, [&](const std::string& p) { made.push_back(p); },
      {.from_os = man.from_os,
       .from_home = man.from_home,
       .provider = man.provider,
       .session_id = man.session_id,
       .conversation = man.conversation,
       .why = man.why});
  ASSERT_EQ(why, "");
  const std::string landed = receive_home + "/.claude/projects/" + agent::claude::ProjectFolder(work_dir);
  EXPECT_THAT(made, ElementsAre(landed));
  EXPECT_EQ(testing::ReadFile(landed + "/" + id + ".jsonl"), R"({"type":"user","cwd":")" + work_dir +
                                                                 R"(","message":{"content":"look at )" +
                                                                 work_dir + R"(/src/a.txt"}})" + "\n");
  // The side file contains no path and arrives unchanged.
  EXPECT_EQ(testing::ReadFile(landed + "/" + id + "/tool-results.txt"), "side");
}

// Packs the sender through the hub and receives it on the receiver's side.
Result<Inbox> sent(const Repos& r) {
  // The hub lives just as long as this function, so the move is received before returning and the
  // Inbox holds all that the caller needs.
  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto hub = FakeHub::Start();
  PackRequest req = requestFor(*key, r, {trimmed(Sh(r.receiver, "git rev-parse HEAD"))});
  (void)TRY(packSession(bg(), req, Hub{hub->URL(), "machine-token"}, nullptr));
  return receiveAt(*hub, *key);
}

TEST(Arrival, ABranchBehindIsMovedOnAndADropPutsItBack) {
  Repos r = MakeRepos();
  const std::string old = trimmed(Sh(r.receiver, "git rev-parse HEAD"));
  // The branch is made but main stays checked out, so no folder of the receiver uses work and the
  // arrival may move it.
  Sh(r.receiver, "git branch work");
  Sh(r.sender, "git checkout --quiet -b work && echo more >> README && git commit --quiet -am ahead");
  auto got = sent(r);
  ASSERT_TRUE(got) << got.error().message();
  placeRepo place = placeFor(r, *got);
  arrival a{.thread = kThread};
  Host host;
  ASSERT_TRUE(arriveRepo(bg(), host, kThread, 0, place, got->spool.dir() + "/x", a, ""));
  const std::string head = trimmed(Sh(r.sender, "git rev-parse HEAD"));
  EXPECT_EQ(trimmed(Sh(r.receiver, "git rev-parse work")), head);
  EXPECT_EQ(place.branch, "work");
  ASSERT_EQ(a.refs.size(), 1u);
  // Both ends of the move are recorded: old is where the undo puts the branch back to, at is where
  // the arrival left it.
  EXPECT_EQ(a.refs[0].old, old);
  EXPECT_EQ(a.refs[0].at, head);
  undoArrival(bg(), a, nullptr);
  EXPECT_EQ(trimmed(Sh(r.receiver, "git rev-parse work")), old);
  EXPECT_FALSE(fs::exists(place.dir));

  // Once the ref has moved on since, the undo leaves it where it is.
  Inbox again = std::move(*got);
  place = placeFor(r, again);
  arrival b{.thread = kThread};
  ASSERT_TRUE(arriveRepo(bg(), host, kThread, 0, place, again.spool.dir() + "/x", b, ""));
  // This commit, made in the new worktree, takes work past the recorded at. Setting the branch
  // back to old would lose it, so the undo must compare first.
  Sh(place.dir, "echo later >> README && git commit --quiet -am later");
  const std::string later = trimmed(Sh(r.receiver, "git rev-parse work"));
  undoArrival(bg(), b, nullptr);
  EXPECT_EQ(trimmed(Sh(r.receiver, "git rev-parse work")), later);
}

TEST(Arrival, TheBranchCasesOfTheReceivingClone) {
  // Trailing fields left out of a row are empty: no branch and no notes. In the third row the
  // receiver returns to main after its own commit, so the refusal is about that commit and not
  // about work being checked out.
  struct Case {
    std::string what;
    std::string receiver;  // a shell line run in the receiving clone first
    std::string sender;    // and in the sending one
    std::string error;     // "" for an arrival
    std::string branch;    // the place's branch after it
    std::vector<std::string> notes;
  } cases[] = {
      {"checked out here at the same commit: a detached worktree",
       "true",
       "echo edit >> README",
       "",
       "",
       {"main is checked out in another folder on Laptop at the same commit: the session goes on there at that "
        "commit, not on the branch."}},
      {"checked out here at another commit", "true", "echo more >> README && git commit --quiet -am ahead",
       "The branch main of repo is checked out on Laptop at another commit. Switch that checkout to another branch "
       "(or bring it to the same commit), then try again."},
      {"a branch here with commits the session lacks",
       "git checkout --quiet -b work && echo mine >> README && git commit --quiet -am mine && git checkout --quiet "
       "main",
       "git checkout --quiet -b work",
       "The branch work of repo on this device has commits the session does not have. Rename or delete it here, "
       "then try again."},
      {"a new branch", "true", "git checkout --quiet -b fresh", "", "fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repos r = MakeRepos();
    Sh(r.receiver, c.receiver);
    Sh(r.sender, c.sender);
    auto got = sent(r);
    ASSERT_TRUE(got) << got.error().message();
    placeRepo place = placeFor(r, *got);
    arrival a{.thread = kThread};
    Host host;
    auto st = arriveRepo(bg(), host, kThread, 0, place, got->spool.dir() + "/x", a, "Laptop");
    EXPECT_EQ(ErrText(st), c.error);
    EXPECT_EQ(host.notes, c.notes);
    EXPECT_EQ(Sh(r.receiver, "git for-each-ref refs/varnel"), "") << "the handoff ref is gone either way";
    if (!c.error.empty()) {
      // Also run after a refusal: the undo must cope with an arrival that stopped partway and
      // leave no worktree folder.
      undoArrival(bg(), a, nullptr);
      EXPECT_FALSE(fs::exists(place.dir));
      continue;
    }
    EXPECT_EQ(place.branch, c.branch);
    // A detached worktree has no current branch, so git prints nothing and the empty branch of the
    // first row matches.
    EXPECT_EQ(trimmed(Sh(place.dir, "git branch --show-current")), c.branch);
    // A detached arrival moved no branch, so it records no ref and its undo leaves main alone.
    EXPECT_EQ(a.refs.size(), c.branch.empty() ? 0u : 1u);
  }
}

TEST(Arrival, AFailingStagedPatchLeavesNothingAfterTheUndo) {
  Repos r = busySender();
  auto got = sent(r);
  ASSERT_TRUE(got) << got.error().message();
  // The patch is spoiled after receiving, so the transfer succeeds and the failure comes when git
  // applies it during the arrival.
  testing::WriteFile(got->spool.dir() + "/x/repos/0/staged.patch", "diff --git a/x b/x\nthis is no patch\n");
  placeRepo place = placeFor(r, *got);
  arrival a{.thread = kThread};
  Host host;
  auto st = arriveRepo(bg(), host, kThread, 0, place, got->spool.dir() + "/x", a, "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("What was staged in repo could not be staged here: "));
  const std::string session = testing::MakeTempDir("session");
  // The undo also removes the session folder named in the arrival, so a real one is given to see
  // it go.
  a.session = session;
  bool forgot = false;
  a.dir = place.dir;
  // The callback is handed the arrival being undone, with its dir still filled in.
  undoArrival(bg(), a, [&](const arrival& gone) { forgot = gone.dir == place.dir; });
  EXPECT_TRUE(forgot);
  EXPECT_FALSE(fs::exists(place.dir));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(Sh(r.receiver, "git branch --list feature"), "");
  // The porcelain listing has one "worktree" line per worktree, so a count of 1 is the clone
  // itself. Deleting just the folder would leave a stale entry and give 2.
  EXPECT_EQ(Sh(r.receiver, "git worktree list --porcelain | grep -c worktree"), "1\n");
  EXPECT_EQ(Sh(r.receiver, "git for-each-ref refs/varnel"), "");
}

TEST(Arrival, ACommitThatNeverCameMakesNothing) {
  Repos r = MakeRepos();
  auto got = sent(r);
  ASSERT_TRUE(got);
  placeRepo place = placeFor(r, *got);
  // A well-formed id that no repository here has. The message shows its first 12 digits.
  place.man.head = std::string(40, 'b');
  arrival a{.thread = kThread};
  Host host;
  auto st = arriveRepo(bg(), host, kThread, 0, place, got->spool.dir() + "/x", a, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "The commit bbbbbbbbbbbb of repo is not on this device (was it force-pushed away?), so nothing was made.");
  // The commit is looked up before anything is made, so there is no worktree on record and nothing
  // to undo.
  EXPECT_TRUE(a.worktrees.empty());
}

TEST(FakeHubRoutes, RawUploadsAreKeptWithTheirLength) {
  auto hub = FakeHub::Start();
  net::HttpClient client;
  auto res = client.Do(bg(), {.method = "PUT",
                              .url = hub->URL() + "/api/v1/machine-files/0123456789abcdef0123456789abcdef",
                              .headers = {{"Authorization", "Bearer machine-token"}},
                              .body = "some bytes"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // Waits until the hub has recorded the upload, so that raw[0] below exists.
  ASSERT_TRUE(hub->WaitRawUploads(1));
  const auto raw = hub->RawUploads();
  EXPECT_EQ(raw[0].ticket, "0123456789abcdef0123456789abcdef");
  // The length is kept as the header's text; "some bytes" is 10 characters.
  EXPECT_EQ(raw[0].content_length, "10");
  EXPECT_EQ(raw[0].body, "some bytes");
  // No Authorization header this time: the hub answers 401 and must not record the part.
  auto refused =
      client.Do(bg(), {.method = "PUT", .url = hub->URL() + "/api/v1/machine-moves/m", .body = "x"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(hub->MoveParts().empty());
}

}  // namespace
}  // namespace varnel::devicemove
