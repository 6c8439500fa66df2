/*
 * Tests frame shots and next-prompt suggestions without a browser or a model: a fake renderer
 * returns text spelling out its arguments, and lambdas take the place of the model's run. Shots go
 * to real temporary folders and are read back from disk, also with links planted in the way and
 * with twenty threads storing at once. The time limit runs on a FakeClock that a second thread
 * moves, so nothing waits 20 real seconds.
 */
#include "internal/tools/shots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/git/run.h"
#include "internal/tools/next_prompts.h"
#include "testing/support.h"

namespace varnel::tools {
namespace {

using testing::ReadFile;

// TakeFrameShot expects a real path, and a temporary folder may lie behind a link.
std::string session() { return git::realPath(testing::MakeTempDir("session")).value_or(""); }

// A renderer that draws a "picture" naming what it was asked.
PickFrameFunc fakeRenderer(std::atomic<int>* draws) {
  // Both lambdas keep the bare pointer, so the counter must outlive the returned function.
  return [draws]() -> std::optional<FramePick> {
    return FramePick{.engine = "riradur",
                     .draw = [draws](const Context&, const std::string& html, int w, int h,
                                     bool dark) -> Result<std::string> {
                       // Counted before the "fail" case, so a failed drawing counts as well.
                       ++*draws;
                       if (html == "fail") return Failf("The frame could not be drawn.");
                       return "PNG:" + html + ":" + std::to_string(w) + "x" + std::to_string(h) +
                              (dark ? ":dark" : "");
                     }};
  };
}

TEST(FrameShot, SlugsAndWhatIsStored) {
  struct Case {
    // "?!" leaves nothing to build a slug from and falls back to "frame"; in "Home.PNG" the dot
    // turns into a dash because only a lower-case ".png" is cut off first.
    std::string name, file;
  } cases[] = {{"Home Screen.png", "home-screen.png"}, {"Home.PNG", "home-png.png"}, {"?!", "frame.png"}};
  std::atomic<int> draws = 0;
  const std::string dir = session();
  for (const Case& c : cases) {
    FrameShot shot{.name = c.name, .html = "<p>", .width = 10, .height = 20, .dark = true};
    Result<FrameShotDone> done = TakeFrameShot(Context::Background(), dir, &shot, fakeRenderer(&draws));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->path, dir + "/design/screens/" + c.file);
    EXPECT_EQ(std::string(done->png), "PNG:<p>:10x20:dark");
    EXPECT_EQ(done->engine, "riradur");
    EXPECT_EQ(ReadFile(done->path), "PNG:<p>:10x20:dark");
  }
  EXPECT_EQ(FrameSlug(std::string(70, 'a')), std::string(60, 'a'));

  // A sent picture is stored as it is, and nothing is drawn.
  draws = 0;
  // With both set, the finished picture wins over the HTML, and its bytes are not checked to be a
  // PNG.
  FrameShot sent{.name = "sent", .html = "<p>", .png = Bytes(std::string("not even a png"))};
  Result<FrameShotDone> stored = TakeFrameShot(Context::Background(), dir, &sent, fakeRenderer(&draws));
  ASSERT_TRUE(stored);
  EXPECT_EQ(draws, 0);
  // The hub already has the bytes it sent, so they are not returned to it.
  EXPECT_TRUE(std::string(stored->png).empty());
  EXPECT_EQ(stored->engine, "");
  EXPECT_EQ(ReadFile(dir + "/design/screens/sent.png"), "not even a png");

  // No renderer: only no_browser, nothing written.
  const std::string bare = session();
  FrameShot html{.name = "x", .html = "<p>"};
  Result<FrameShotDone> none = TakeFrameShot(Context::Background(), bare, &html, [] { return std::nullopt; });
  ASSERT_TRUE(none);
  // Fields at their defaults are left out of the JSON, so this one comparison also shows that
  // path, picture and engine are unset.
  EXPECT_EQ(EncodeJson(*none), R"({"no_browser":true})");
  // Fails if the folder were made before a renderer is known.
  EXPECT_FALSE(std::filesystem::exists(bare + "/design"));

  FrameShot broken{.name = "x", .html = "fail"};
  Result<FrameShotDone> failed = TakeFrameShot(Context::Background(), bare, &broken, fakeRenderer(&draws));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The frame could not be drawn.");
  FrameShot empty{.name = "x"};
  // With neither HTML nor a picture the shot is refused before a renderer is picked.
  EXPECT_EQ(TakeFrameShot(Context::Background(), bare, &empty, fakeRenderer(&draws)).error().message(),
            "There is no frame to draw.");
}

TEST(FrameShot, LinksLeadingOutAreNotFollowed) {
  const std::string outside = testing::MakeTempDir("outside");
  testing::WriteFile(outside + "/bashrc", "mine");
  std::atomic<int> draws = 0;
  const std::string dir = session();
  // The link is the parent "design", so making "screens" beneath it would create a folder outside
  // the session.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/design").c_str()), 0);
  FrameShot shot{.name = "a", .html = "<p>"};
  Result<FrameShotDone> r = TakeFrameShot(Context::Background(), dir, &shot, fakeRenderer(&draws));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "The folder design/screens could not be made: it leads outside the session's folder.");
  // A committed picture that links out is replaced, not written through.
  const std::string dir2 = session();
  std::filesystem::create_directories(dir2 + "/design/screens");
  // The link now sits at the picture's own name, where a plain open for writing would overwrite
  // bashrc.
  ASSERT_EQ(::symlink((outside + "/bashrc").c_str(), (dir2 + "/design/screens/a.png").c_str()), 0);
  ASSERT_TRUE(TakeFrameShot(Context::Background(), dir2, &shot, fakeRenderer(&draws)));
  EXPECT_EQ(ReadFile(outside + "/bashrc"), "mine");
  // A rename puts the new file in the link's place, so the name is now a regular file.
  EXPECT_FALSE(std::filesystem::is_symlink(dir2 + "/design/screens/a.png"));
  // A "screens" folder made through the first link would have landed next to bashrc.
  EXPECT_EQ(std::filesystem::directory_iterator(outside)->path().filename(), "bashrc");
}

TEST(FrameShot, TwentyShotsOfOneSlugLeaveOneWholePicture) {
  const std::string dir = session();
  std::vector<std::thread> shots;
  std::vector<std::string> pictures;
  // Each picture is 256 KiB of one letter, "a" to "t", so a file mixed from two writers would
  // equal none of them.
  for (int i = 0; i < 20; ++i) pictures.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
  for (int i = 0; i < 20; ++i) {
    shots.emplace_back([&, i] {
      FrameShot shot{.name = "Same", .png = Bytes(pictures[static_cast<size_t>(i)])};
      // A shot that brings its picture never asks for a renderer, so a null picker will do.
      EXPECT_TRUE(TakeFrameShot(Context::Background(), dir, &shot, nullptr));
    });
  }
  // `pictures` and `dir` are captured by reference, so the threads must end before these go, and
  // the last rename must be done before the file is read.
  for (auto& t : shots) t.join();
  const std::string got = ReadFile(dir + "/design/screens/same.png");
  EXPECT_NE(std::find(pictures.begin(), pictures.end(), got), pictures.end());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir + "/design/screens"))
    ++entries;
  // One entry also means that no temporary file stayed behind.
  EXPECT_EQ(entries, 1u);
}

TEST(NextPrompts, AnswersTheRunUnchangedWithItsModels) {
  FakeClock clock;
  SmallResult one{.text = "not json", .usage = {.input_tokens = 10, .output_tokens = 2}};
  SmallAsk asked;
  // The result is copied into the returned function while `asked` is written through a reference;
  // later changes to `one` therefore need a new run(one), as below.
  auto run = [&](const SmallResult& r) {
    return [&asked, r](const Context&, const SmallAsk& a) -> Result<SmallResult> {
      asked = a;
      return r;
    };
  };
  // The white space around the prompt must reach the model: trimming serves only to find out
  // whether it is empty.
  NextPromptsAsk ask{.account = ".claude-work", .prompt = "  the chat\n"};
  Result<NextPrompts> got = SuggestNext(Context::Background(), &ask, run(one), clock);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer, "not json");
  EXPECT_EQ(
      EncodeJson(got->models),
      R"([{"model":"haiku","usage":{"input_tokens":10,"output_tokens":2,"cache_creation_tokens":0,"cache_read_tokens":0}}])");
  EXPECT_EQ(asked.input, "  the chat\n");
  EXPECT_EQ(asked.system, kNextPromptsSystem);
  EXPECT_EQ(asked.effort, "low");
  EXPECT_EQ(asked.max_tokens, 300);
  EXPECT_EQ(asked.account, ".claude-work");

  // 1 input token here against 10 overall tells which of the two is reported for a single model.
  one.by_model["claude-haiku-4"] = agent::ModelUsage{.usage = {.input_tokens = 1}, .cost_usd = 0.5};
  got = SuggestNext(Context::Background(), &ask, run(one), clock);
  ASSERT_EQ(got->models.size(), 1u);
  EXPECT_EQ(got->models[0].model, "claude-haiku-4");
  EXPECT_EQ(got->models[0].usage.input_tokens, 10);
  EXPECT_EQ(got->models[0].cost_usd, 0.5);

  // Added last but listed first, because the map orders by name. With two models each keeps its
  // own count, 7 and 1, and the overall 10 is not used.
  one.by_model["a-model"] = agent::ModelUsage{.usage = {.input_tokens = 7}, .cost_usd = 0.1};
  got = SuggestNext(Context::Background(), &ask, run(one), clock);
  ASSERT_EQ(got->models.size(), 2u);
  EXPECT_EQ(got->models[0].model, "a-model");
  EXPECT_EQ(got->models[0].usage.input_tokens, 7);
  EXPECT_EQ(got->models[1].usage.input_tokens, 1);

  NextPromptsAsk blank{.prompt = " \n\t"};
  EXPECT_EQ(SuggestNext(Context::Background(), &blank, run(one), clock).error().message(),
            "There is nothing to suggest from.");
}

TEST(NextPrompts, TheRunHasTwentySeconds) {
  FakeClock clock;
  std::thread later([&] {
    // Waits until the deadline is pending before moving the clock; moved any earlier, it would
    // leave the full 20 s still to run.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(kNextPromptsLimit);
  });
  NextPromptsAsk ask{.prompt = "chat"};
  Result<NextPrompts> got = SuggestNext(
      Context::Background(), &ask,
      [](const Context& ctx, const SmallAsk&) -> Result<SmallResult> {
        // Blocks until the deadline ends the context. The run's own sentence must then come back,
        // as SuggestNext adds none for a timeout.
        ctx.Wait();
        return Failf("Claude Code did not answer within 20s.");
      },
      clock);
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a running
  // thread ends the process.
  later.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Claude Code did not answer within 20s.");
}

}  // namespace
}  // namespace varnel::tools
