// The local API's work folders, open-with, and the routes that need a
// browser or a way to run a command the app may not have given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "desktop/local_api_test.h"
#include "internal/base/process.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using apitest::FakeUpdater;
using rig::Rig;

// An app that gave the core no browser or no way to run a command gets the
// same two texts from every route that needs one.
TEST(LocalApi, MissingBrowserAndCommandHooksAnswerTheirTwoTexts) {
  // Both trees are made before the core starts, since the settings and the app folders below point
  // at them. An empty directory with the app's name is enough of an installed TextEdit for this
  // test.
  const std::string work = testing::MakeTempDir("work");
  const std::string apps = testing::MakeTempDir("apps");
  std::filesystem::create_directories(apps + "/TextEdit.app");
  testing::WriteFile(work + "/notes.txt", "notes");
  Rig r;
  // The file must lie in a work folder, or open-with would answer with its refusal for files
  // outside them and the missing hook would not be reached.
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) { s.folders = {work}; }));
  Api a(r, false, [&](CoreOptions& o, CoreParts& p) {
    // Api runs this callback before it builds the core, so the core starts without either hook.
    o.hooks.open_browser = nullptr;
    o.hooks.run = nullptr;
    p.app_dirs = std::vector<std::string>{apps};
  });
  FakeUpdater u;
  // The release address gives the download route something to open. With no release, as in the
  // update tests, that route answers 409 before a browser matters.
  u.info = {
      .current = "1.2.3", .state = "available", .latest = Release{.url = "https://example.test/Varnel.zip"}};
  a.core->UseUpdates(&u);
  struct Case {
    std::string path, body, answer;
  };
  // The download answer carries the cause in its own text, while the sign-in answer names no
  // cause.
  for (const Case& c : std::vector<Case>{
           {"/desktop/api/open-with", R"({"app":"textedit","path":")" + work + R"(/notes.txt"})",
            "no way to run a command was given to the app"},
           {"/desktop/api/update/download", "{}",
            "Varnel could not open your browser: no browser was given to the app"},
           {"/desktop/api/sign-in", "{}",
            "Your browser could not be opened. Try again, or use another way to sign in."},
       }) {
    net::HttpResponse res = a.call("POST", c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(res.body, "{\"error\":{\"message\":\"" + c.answer + "\"}}\n") << c.path;
  }
  // The cause has to reach the log as well, because a person who reads only the sign-in answer
  // cannot tell that no browser was given.
  const std::vector<std::string> lines = r.log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(
               R"(msg="desktop: the browser could not be opened" err="no browser was given to the app")") !=
           std::string::npos;
  })) << ::testing::PrintToString(lines);
  // The core holds a plain pointer to `u`, and `u` is declared after `a` and so destroyed first.
  // Detaching it here keeps the core from using it during its own shutdown.
  a.core->UseUpdates(nullptr);
}

TEST(LocalApi, OpenWithOpensOnlyInsideTheWorkFoldersAndNeverRunsAProgram) {
  const std::string work = testing::MakeTempDir("work");
  const std::string apps = testing::MakeTempDir("apps");
  std::filesystem::create_directories(apps + "/TextEdit.app");
  testing::WriteFile(work + "/notes.txt", "notes");
  testing::WriteFile(work + "/run.sh", "#!/bin/sh\necho hi\n");
  // The execute bit is what marks run.sh as a program. Go.Command gets no chmod, so its refusal
  // rests on its name, and the capital C shows that the case of the ending does not matter.
  chmod((work + "/run.sh").c_str(), 0755);
  testing::WriteFile(work + "/Go.Command", "x");
  // The stand-in for macOS's open writes down what it was asked to open.
  const std::string asked = testing::MakeTempDir("open") + "/asked";
  const std::string open = testing::MakeTempDir("open") + "/open";
  // Each call appends its arguments as one line, joined by spaces, so the file records both what
  // was opened and in which order.
  testing::WriteFile(open, "#!/bin/sh\necho \"$@\" >> " + asked + "\n");
  chmod(open.c_str(), 0755);

  Rig r;
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) { s.folders = {work}; }));
  Api a(r, false, [&](CoreOptions& o, CoreParts& p) {
    // This is the real way to run a command. Only the program it starts is replaced, through
    // open_program, so the arguments are tested as a process receives them.
    o.hooks.run = RunCommand;
    p.app_dirs = std::vector<std::string>{apps};
    p.open_program = open;
  });
  // TextEdit is listed because its directory exists in `apps`. Only the Finder entry takes
  // folders, and `last` is empty until something has been opened.
  EXPECT_EQ(a.call("GET", "/desktop/api/open-with").body,
            R"({"apps":[{"id":"textedit","name":"TextEdit","files":true,"folders":false},)"
            R"({"id":"default","name":"Default app","files":true,"folders":false},)"
            R"({"id":"finder","name":"Reveal in Finder","files":true,"folders":true}],"last":""})"
            "\n");
  // The body goes through the JSON encoder, so a path with a quote or a backslash would still
  // arrive whole.
  auto post = [&](const std::string& app, const std::string& path) {
    return a.call("POST", "/desktop/api/open-with",
                  EncodeJson(std::map<std::string, std::string>{{"app", app}, {"path", path}}));
  };
  struct Case {
    std::string app, path, error;
  };
  // One case for each refusal: a path outside the work folders, a program by its name, and a
  // program by its execute bit.
  for (
      const Case& c : std::vector<Case>{
          {"default", "/etc/hostname", "Varnel only opens files in the folders it works in."},
          {"default", work + "/Go.Command", "Varnel does not run programs. Reveal it in Finder instead."},
          {"default", work + "/run.sh",
           "This file is a program, and Varnel does not run programs. Open it in an editor or reveal it in Finder."},
      }) {
    net::HttpResponse res = post(c.app, c.path);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(res.body, "{\"error\":{\"message\":\"" + c.error + "\"}}\n") << c.path;
  }
  EXPECT_EQ(testing::ReadFile(asked), "");
  // The core hands over the resolved path of a file. The temporary folder may sit behind a
  // symbolic link, so the expected text is built from the canonical path, while the app's path
  // stays as it was given.
  const std::string real = std::filesystem::canonical(work).string();
  EXPECT_EQ(post("textedit", work + "/notes.txt").body, "{\"opened\":true,\"last\":\"textedit\"}\n");
  // The program refused above may be revealed, since that does not run it. A reveal is not
  // remembered either: `last` stays textedit.
  EXPECT_EQ(post("finder", work + "/run.sh").body, "{\"opened\":true,\"last\":\"textedit\"}\n");
  EXPECT_EQ(testing::ReadFile(asked),
            "-a " + apps + "/TextEdit.app " + real + "/notes.txt\n-R " + real + "/run.sh\n");

  // Without app folders, as on any computer that is not a Mac.
  Rig bare;
  // `bare` has no work folders, so "/" lies outside them too. The answer is still the one about
  // the Mac, which shows that the app folders are checked before the path.
  Api off(bare, false, [](CoreOptions&, CoreParts& p) { p.app_dirs = std::vector<std::string>{}; });
  EXPECT_EQ(off.call("POST", "/desktop/api/open-with", R"({"app":"finder","path":"/"})").body,
            "{\"error\":{\"message\":\"Open with works in the Varnel app on a Mac.\"}}\n");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

TEST(LocalApi, FoldersAreAddedPickedRemovedAndSuggestedFromTheHubsRepositories) {
  const std::string root = testing::MakeTempDir("code");
  const std::string clone = root + "/app";
  std::filesystem::create_directories(clone + "/.git");
  // The origin differs from the hub's address in form, in case and by its .git ending, yet both
  // name github.com/ada/app, so the clone has to be matched with r1.
  testing::WriteFile(clone + "/.git/config",
                     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@GitHub.com:ada/App.git\n");
  std::filesystem::create_directories(root + "/node_modules/dep/.git");
  Rig r;
  r.hub->SetRepositories(
      R"([{"id":"r1","name":"app","source_url":"https://github.com/ada/app"},{"id":"r2","name":"dep","source_url":"https://x.test/dep"}])");
  // The development mode is needed for the dev/folders route further down. The search for clones
  // is confined to `root`.
  Api a(r, /*dev=*/true, [&](CoreOptions&, CoreParts& p) { p.roots = std::vector<std::string>{root}; });
  const std::string want = R"({"suggestions":[{"path":")" + clone +
                           R"(","repository":"app","repository_id":"r1"}]})"
                           "\n";
  // No window session yet: nothing to suggest, and nothing cached.
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, "{\"suggestions\":[]}\n");
  // From here the core has a session to ask the hub with. Had the empty answer above been cached,
  // the next request would still find nothing.
  a.core->OnSession("s1");
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, want);
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, want);
  // Three requests, one call: the first had no session to ask with, the second asked the hub and
  // the third was answered from the cache.
  EXPECT_EQ(r.hub->ApiCount("GET", "/api/v1/repositories"), 1);  // cached

  const std::string other = testing::MakeTempDir("other");
  // `other` was not suggested, so this route refuses it and points to the dialog. `clone` was
  // suggested and is accepted by the same route.
  EXPECT_EQ(a.call("POST", "/desktop/api/folders", "{\"path\":\"" + other + "\"}").body,
            "{\"error\":{\"message\":\"Choose that folder with Add a folder.\"}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/folders", "{\"path\":\"" + clone + "\"}").status, 200);
  EXPECT_EQ(r.store->Get().folders, std::vector<std::string>{clone});
  // The change cleared the cache: the hub is asked again, and the folder
  // added is no longer suggested.
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, "{\"suggestions\":[]}\n");
  EXPECT_EQ(r.hub->ApiCount("GET", "/api/v1/repositories"), 2);

  // Adding by hand (development route): clean, absolute, once.
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/folders", "{\"path\":\" " + other + "/ \"}").status, 200);
  // "/x/.." is resolved as text, since no folder x exists. The result equals the folder just
  // added, so the request succeeds and the list does not grow.
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/folders", "{\"path\":\"" + other + "/x/..\"}").status, 200);
  EXPECT_EQ(r.store->Get().folders, (std::vector<std::string>{clone, other}));
  // A folder that does not exist is refused by name, and the list keeps its two entries.
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/folders", R"({"path":"/no/such/folder"})").body,
            "{\"error\":{\"message\":\"/no/such/folder is not a folder on this computer.\"}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/folders/remove", "{\"path\":\"" + other + "\"}").status, 200);
  EXPECT_EQ(r.store->Get().folders, std::vector<std::string>{clone});

  // The person cancels the folder dialog.
  net::HttpResponse picked = a.call("POST", "/desktop/api/folders/pick", "{}");
  // Cancelling is an ordinary outcome: status 200, an empty folder and the current state. Only the
  // start of the body is compared, as the state after it holds values that differ from run to run.
  EXPECT_EQ(picked.status, 200);
  EXPECT_TRUE(picked.body.starts_with(R"({"folder":"","cancelled":true,"state":{"desktop":true)"))
      << picked.body;
}

TEST(Clones, KeysMatchTheSpellingsOfOneAddress) {
  for (const char* url :
       {"https://github.com/ada/app", "https://github.com/ada/app.git", "git@github.com:ada/app.git",
        "ssh://git@GitHub.com/ada/App/", "http://user@github.com/ada/app"})
    EXPECT_EQ(CloneKey(url), "github.com/ada/app") << url;
  // Text that holds no address gives an empty key and not an error.
  EXPECT_EQ(CloneKey("not-a-url"), "");
}

}  // namespace
}  // namespace varnel::desktop
