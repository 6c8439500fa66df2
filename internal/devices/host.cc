/*
 * Carries out the device operations that arrive with a grant. Do turns the grant into access
 * rights and a party, checks sight, block and rights in that order, takes the hold, and only then
 * lets the manager act on the device. Closing, screenshots and logs are answered before the hold
 * is taken, and end and list before a device is even looked up. Holds and blocks live in the
 * manager's control, so they outlast the single call. Check gives the main refusals without
 * acting.
 */
#include "internal/devices/host.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/artifact/artifact.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/runes.h"
#include "internal/devices/apps.h"
#include "internal/devices/errors.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"

namespace varnel::devices {
namespace {

namespace fs = std::filesystem;

// The same fallback as party::personKey(), so a block recorded for a party is found again from its
// grant.
std::string personKeyOf(const link::DeviceGrant& g) { return g.person.empty() ? g.user_id : g.person; }

link::DeviceAnswer said(std::string text) {
  link::DeviceAnswer a;
  a.text = std::move(text);
  return a;
}

// The device the party asks for, when it exists and the party sees it.
Result<Device> seen(Manager& m, const Context& ctx, const std::string& id, const access& acc) {
  // A failed lookup and a device hidden from the asker give the same error, so the answer does not
  // reveal that a hidden device exists.
  Result<Device> d = m.Get(ctx, id);
  if (!d || !acc.sees(d->id, d->physical)) return Fail(sentence(kErrNoDevice));
  return d;
}

}  // namespace

// A grant carries no live viewer, so conn stays 0; via is kept because endVia finds passed-on
// holds by it.
party partyOf(const link::DeviceGrant& g, bool local) {
  return party{.userID = g.user_id,
               .name = g.name,
               .person = g.person,
               .session = g.session,
               .sessionTitle = g.session_title,
               .agent = g.agent,
               .local = local,
               .conn = 0,
               .via = g.via};
}

// An agent may wait here for its own person to pause, while a person gets the answer at once.
// Passing false means that no operation takes a device over from another party.
Status Host::take(const Context& ctx, const link::DeviceOp& op, const party& p) const {
  if (p.agent) return M->ctl().takeAgent(ctx, op.device, p);
  return M->ctl().take(op.device, false, p);
}

Result<link::DeviceAnswer> Host::Do(const Context& ctx, const link::DeviceOp& op, bool here) const {
  const link::DeviceGrant& g = op.grant;
  // One of the two ids must be set, or the person key would be empty and blocks and holds would
  // belong to nobody.
  if (g.user_id.empty() && g.person.empty()) return Fail(sentence(kErrNobody));
  Result<access> acc = M->accessFor(&g, here, false);
  if (!acc) {
    if (op.op != "list") return Fail(acc.error());
    link::DeviceAnswer a;
    a.problem = plain(acc.error());
    std::shared_ptr<LocalStore> store = M->Local();
    a.host = store ? store->Get() : link::DeviceHostState{};
    return a;
  }
  // Both come before the lookup because they may name no device: list covers them all, and end
  // with via may leave it empty.
  if (op.op == "end") return end(op, *acc);
  if (op.op == "list") return list(ctx, op, &*acc);

  const Device d = TRY(seen(*M, ctx, op.device, *acc));
  const party p = partyOf(g, acc->local);
  const std::string who = g.agent ? "agent" : "person";
  // Closing stands before the block and use checks, so a party that has since been barred or
  // limited to watching can still give its hold back.
  if (op.op == "close") {
    const bool booted = M->ctl().release(op.device, p);
    // Only a device that was booted under this hold is stopped; one that was already on when the
    // party opened it stays on.
    if (op.shutdown && booted && !d.physical) {
      TRY(M->Shutdown(ctx, op.device));
      return said("Closed and stopped.");
    }
    return said("Closed.");
  }
  // A block also stops screenshots, while the watch-only check comes after them: watching is
  // enough for a picture.
  if (M->ctl().isBlocked(op.device, personKeyOf(g))) return Fail(sentence(kErrBlocked));
  if (op.op == "screenshot") {
    Manager::agentShot shot = TRY(M->AgentScreenshot(ctx, op.device));
    link::DeviceAnswer a;
    a.image = Bytes(std::move(shot.jpeg));
    a.width = shot.width;
    a.height = shot.height;
    a.holder = M->ctl().holderFor(op.device, personKeyOf(g));
    return a;
  }
  if (!acc->mayUse(op.device)) return Fail(sentence(kErrWatchOnly));
  if (op.op == "logs") {
    if (d.physical && !acc->owner) return Fail(sentence(kErrPhoneLog));
    // A named app's log needs no further right. The whole log needs mayReadAllLogs and a device
    // that is not physical, so even the owner gets kErrWholeLog for a phone when no app is named.
    if (!op.app.empty() || (acc->mayReadAllLogs() && !d.physical)) {
      std::string log = TRY(M->Logs(ctx, op.device, op.app, static_cast<int>(op.lines)));
      return said(std::move(log));
    }
    return Fail(sentence(kErrWholeLog));
  }
  // The rights are checked before the take, so a refused install or address neither claims the
  // device nor renews a hold.
  if (op.op == "install" && !acc->mayInstall()) return Fail(sentence(kErrInstallRight));
  if (op.op == "open_url") TRY(acc->checkAddress(op.url));
  TRY(take(ctx, op, p));

  const std::string& id = op.device;
  if (op.op == "key") {
    if (op.key == "enter") {
      TRY(M->Type(ctx, id, "\n"));
    } else {
      TRY(M->Press(ctx, id, op.key));
    }
    M->Note(id, who, "Pressed " + op.key);
    return said("Pressed.");
  }
  if (op.op == "tap") {
    TRY(M->AgentTap(ctx, id, op.x, op.y));
    M->Note(id, who, fmt::format("Tapped at {:.0f}, {:.0f}", op.x, op.y));
    return said("Tapped.");
  }
  if (op.op == "swipe") {
    TRY(M->AgentSwipe(ctx, id, op.x, op.y, op.to_x, op.to_y, op.duration_ms));
    M->Note(id, who,
            fmt::format("Swiped from {:.0f}, {:.0f} to {:.0f}, {:.0f}", op.x, op.y, op.to_x, op.to_y));
    return said("Swiped.");
  }
  if (op.op == "type") {
    // The limit counts bytes but the note counts characters: a lone "é" in UTF-8 is 2 bytes and is
    // noted as 1 character. The note leaves out the text itself.
    if (op.text.empty() || op.text.size() > kMostText) return Fail(sentence(kErrTextLength));
    TRY(M->Type(ctx, id, op.text));
    const size_t n = RuneCount(op.text);
    M->Note(id, who, n == 1 ? std::string("Typed 1 character") : fmt::format("Typed {} characters", n));
    return said("Typed.");
  }
  if (op.op == "launch") {
    // The result of the settling sleep is dropped: the app has been launched, so a context that
    // ends meanwhile does not turn the answer into a failure.
    TRY(M->Launch(ctx, id, op.app));
    (void)M->clock().Sleep(ctx, kLaunchSettle);
    M->NoteAs(id, who, "Opened " + op.app, "Opened an app");
    return said("Opened " + op.app + ".");
  }
  if (op.op == "open") return open(ctx, op, p, d.state);
  if (op.op == "open_url") {
    TRY(M->OpenURL(ctx, id, op.url));
    M->NoteAs(id, who, "Opened " + op.url, "Opened an address");
    return said("Opened.");
  }
  if (op.op == "terminate") {
    ToolCall call;
    call.name = "terminate";
    call.app = op.app;
    TRY(M->Tool(ctx, id, who, call));
    return said("Stopped " + op.app + ".");
  }
  if (op.op == "install") return install(ctx, op, who, d.platform);
  return Fail(Error(fmt::format(fmt::runtime(kErrNotAnOp), Quote(op.op))));
}

// Success is no promise that Do will succeed: the hold, the address and the log rules are not
// looked at here.
Status Host::Check(const Context& ctx, const link::DeviceOp& op, bool here) const {
  const link::DeviceGrant& g = op.grant;
  if (g.user_id.empty() && g.person.empty()) return Fail(sentence(kErrNobody));
  access acc = TRY(M->accessFor(&g, here, false));
  TRY(seen(*M, ctx, op.device, acc));
  if (M->ctl().isBlocked(op.device, personKeyOf(g))) return Fail(sentence(kErrBlocked));
  if (!acc.mayUse(op.device)) return Fail(sentence(kErrWatchOnly));
  if (op.op == "install" && !acc.mayInstall()) return Fail(sentence(kErrInstallRight));
  return OkStatus();
}

Status Host::Stream(const Context& ctx, const link::DeviceGrant* g, bool here, Conn& conn) const {
  return M->stream(ctx, Computer, conn, g, here, false);
}

Result<link::DeviceAnswer> Host::end(const link::DeviceOp& op, const access& acc) const {
  if (!acc.owner) return Fail(sentence(kErrOnlyOwnerEnds));
  // Without via a device must be named, but the person may be empty, which the control reads as
  // the present holder.
  if (!op.via.empty()) {
    M->EndVia(op.via, op.device);
  } else {
    if (op.device.empty()) return Fail(sentence(kErrNoDevice));
    TRY(M->End(op.device, op.person, "by the owner"));
  }
  return said("Ended.");
}

Result<link::DeviceAnswer> Host::list(const Context& ctx, const link::DeviceOp& op, const access* acc) const {
  link::DeviceAnswer a;
  std::shared_ptr<LocalStore> store = M->Local();
  a.host = store ? store->Get() : link::DeviceHostState{};
  if (!M->Available()) {
    a.problem = plain(kErrNoPlatform);
    return a;
  }
  Result<std::vector<Device>> devices = M->List(ctx);
  if (!devices) {
    a.problem = plain(devices.error());
    return a;
  }
  const std::map<std::string, link::DeviceHolder> holders = M->Holders();
  const std::string asker = personKeyOf(op.grant);
  const bool settingsView = op.settings && acc->owner && op.grant.only.empty();
  for (const Device& d : *devices) {
    const bool sees = acc->sees(d.id, d.physical);
    // An owner's settings view also lists physical devices that the access does not see, with
    // offered false; an unseen simulator is left out even there.
    if (!sees && !(settingsView && d.physical)) continue;
    link::DeviceInfo info{.id = d.id,
                          .name = d.name,
                          .platform = d.platform,
                          .os = d.os,
                          .state = d.state,
                          .kind = d.kind,
                          .physical = d.physical,
                          .model = d.model,
                          .offered = sees && d.physical};
    if (auto it = holders.find(d.id); it != holders.end()) {
      link::DeviceHolder h = it->second;
      if (h.person != asker) {
        h.session.clear();
        h.session_title.clear();
      }
      info.holder = std::move(h);
    }
    if (settingsView) info.watchers = M->watchers(d.id);
    a.devices.push_back(std::move(info));
  }
  return a;
}

Result<link::DeviceAnswer> Host::open(const Context& ctx, const link::DeviceOp& op, const party& p,
                                      const std::string& state) const {
  if (state == kBooting) return Fail(sentence(kErrBusy));
  if (state != kOn) {
    if (!op.boot) return Fail(sentence(kErrOff));
    auto [bctx, cancel] = WithTimeout(ctx, kBootLimit, M->clock());
    Status st = M->Boot(bctx, op.device);
    cancel();
    TRY(st);
    // Marked only after a successful boot, and on the hold that Do took before calling; close
    // reads this flag to decide on stopping.
    M->ctl().markBooted(op.device, p);
    M->Note(op.device, "agent", "Started");
  }
  link::DeviceAnswer a = said("It is on.");
  a.holder = M->ctl().holderFor(op.device, personKeyOf(op.grant));
  return a;
}

Result<link::DeviceAnswer> Host::install(const Context& ctx, const link::DeviceOp& op, std::string_view who,
                                         const std::string& platform) const {
  if (!op.install || op.install->path.empty()) return Fail(sentence(kErrNoApp));
  std::string path = TRY(artifact::InDirs(op.install->path, op.install->dirs));
  const std::string base = lastElement(path);
  if (platform == kAndroid && !base.ends_with(".apk")) return Fail(sentence(kErrNeedApk));
  if (platform == kIOS && !builtApp(base) && !base.ends_with(".app.zip")) return Fail(sentence(kErrNeedApp));
  std::string unpackDir;
  // Declared after unpackDir, whose reference it keeps, so it is destroyed first. It runs on every
  // return below, including a failed unpack, and must not run before Install ends, because path
  // then points into that folder.
  struct removeAfter {
    std::string& dir;
    ~removeAfter() {
      if (dir.empty()) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{unpackDir};
  if (base.ends_with(".app.zip")) {
    Result<std::string> dir = MakePrivateTempDir("varnel-app-");
    if (!dir) return Fail(sentence(kErrAppFolder));
    unpackDir = *dir;
    path = TRY(artifact::UnpackApp(path, unpackDir));
  }
  auto [ictx, cancel] = WithTimeout(ctx, kInstallLimit, M->clock());
  Status st = M->Install(ictx, op.device, path);
  cancel();
  TRY(st);
  // After a zip was unpacked, path is the unpacked app, so the note names that and not the
  // archive.
  M->NoteAs(op.device, who, "Installed " + lastElement(path), "Installed an app");
  return said("Installed. Open it with device_launch.");
}

}  // namespace varnel::devices
