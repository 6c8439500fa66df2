/*
 * Checks which addresses may be opened on a device, and what each kind of party may see and do.
 * The address tests feed tables of text to the parsing functions and compare the exact error, with
 * a fake host supplying this computer's name and interfaces. The rights test goes through a
 * manager and a local store, changing the stored choices and asking for access again after each
 * change.
 */
#include "internal/devices/rights.h"

#include <gtest/gtest.h>

#include "internal/devices/address.h"
#include "internal/devices/fakes_test.h"
#include "internal/devices/manager.h"

namespace varnel::devices {
namespace {

// This computer as the tests name it: "Studio-Mac.example.lan." with one
// interface address, or nothing readable at all.
struct fakeHost final : hostInfo {
  // When set, both lookups fail, which stands for a computer whose name and interfaces cannot be
  // read.
  bool broken = false;
  Result<std::string> hostName() const override {
    if (broken) return Failf("no name");
    return std::string("Studio-Mac.example.lan.");
  }
  Result<std::vector<ipAddr>> interfaceAddrs() const override {
    if (broken) return Failf("no interfaces");
    return std::vector<ipAddr>{*ipAddr::parse("192.0.2.44"), *ipAddr::parse("2001:db8::44")};
  }
};

TEST(AddressTest, StrictRuleCases) {
  fakeHost host;
  const std::string own(kErrOwnAddress), plain(kErrPlainAddress);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.example.org:8443/a/b?c#d", ""},
      {"http://example.org", ""},
      {"http://localhost:3000", own},
      {"http://127.1", own},
      {"http://0x7f.0.0.1/", own},
      {"http://2130706433", own},
      {"http://0177.0.0.1", own},
      {"http://0o177.0.0.1", own},
      {"http://0b1111111.0.0.1", own},
      {"http://127.0_0.1", own},
      {"http://127.0__0.1", plain},
      {"http://1_27.0.0.1", own},
      {"http://[::1]", own},
      {"http://[::ffff:127.0.0.1]/", own},
      {"http://[64:ff9b::7f00:1]", own},
      {"http://[64:ff9b:1::7f00:1]", own},
      {"http://[2002:7f00:1::]", own},
      {"http://[fe80::1]", own},
      {"http://[2001:db8::44]", own},
      {"http://[2001:db8::45]", ""},
      {"http://10.0.2.2:8080", own},
      {"http://10.0.3.7", own},
      {"http://169.254.1.1", own},
      {"http://app.localhost", own},
      {"http://studio-mac.local", own},
      {"http://Studio-Mac", own},
      {"http://studio-mac.example.lan", own},
      {"http://192.0.2.44", own},
      {"http://host.docker.internal", own},
      {"http://8.8.8.8", ""},
      {"ftp://example.org", plain},
      {"https:example.org", plain},
      {"http://exa mple.org", plain},
      {"http://example.org\\x", plain},
      {"http://user@example.org", plain},
      {"http://exa%6dple.org", plain},
      {"http://example..org", plain},
      {"http://exa!mple.org", plain},
      {"http://exa*mple.org", plain},
      {"http://256.1.1.1", plain},
      {"http://1.2.3.4.5", plain},
      {"http://0x", plain},
      {"http://", plain},
      {"http://[zz::1]", plain},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ErrText(strictAddress(addr, host)), want) << addr;

  // An unreadable host name and interface list only make those lists empty.
  host.broken = true;
  // This name was refused above and passes now, since it was known only through the host name.
  EXPECT_TRUE(strictAddress("http://studio-mac.local", host));
  // Loopback is still refused, because that rule does not depend on what the host reports.
  EXPECT_EQ(ErrText(strictAddress("http://127.0.0.1", host)), own);
  EXPECT_TRUE(ownNames(host).empty());
}

TEST(AddressTest, InetAtonAndNumeric) {
  // The last part fills all the bytes left over: in 127.1 the 1 covers three bytes, giving
  // 127.0.0.1.
  EXPECT_EQ(inetAton("127.1"), 0x7f000001u);
  EXPECT_EQ(inetAton("1.2.3"), 0x01020003u);
  // With two parts the last may take 24 bits, so 65535 fits and gives 1.0.255.255.
  EXPECT_EQ(inetAton("1.65535"), 0x0100ffffu);
  EXPECT_EQ(inetAton("4294967295"), 0xffffffffu);
  // One more than 32 bits can hold, so it is refused and does not wrap to 0.
  EXPECT_EQ(inetAton("4294967296"), std::nullopt);
  // With three parts the last has 16 bits, and 65536 is one too many.
  EXPECT_EQ(inetAton("1.2.65536"), std::nullopt);
  EXPECT_EQ(inetAton("1..2"), std::nullopt);
  // A leading 0 means octal, where 8 is not a digit.
  EXPECT_EQ(inetAton("08.0.0.1"), std::nullopt);
  // A single underscore is skipped, even right after the 0x prefix; a double one is refused.
  EXPECT_EQ(inetAton("0x_7f.1"), 0x7f000001u);
  EXPECT_EQ(inetAton("1__0.0.0.1"), std::nullopt);
  EXPECT_TRUE(numeric("0x"));
  EXPECT_TRUE(numeric("0xff"));
  EXPECT_FALSE(numeric("0xg"));
  EXPECT_FALSE(numeric(""));
  EXPECT_FALSE(numeric("com"));
}

TEST(AddressTest, CheckURL) {
  const std::string whole =
      "devices: give a whole address, like https://www.example.com/page or myapp://settings";
  // The refused schemes are named in lower case in the error, whatever case was typed.
  // localhost:8080 passes because the text before the colon reads as a scheme.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"myapp://settings", ""},
      {"https://example.org", ""},
      {"localhost:8080", ""},
      {"FILE:///etc/hosts", "devices: file: addresses are not opened on devices"},
      {"javascript:alert(1)", "devices: javascript: addresses are not opened on devices"},
      {"android-app://x", "devices: android-app: addresses are not opened on devices"},
      {"-https://x", whole},
      {"https://a\tb", whole},
      {"https://a\x7f", whole},
      {"no scheme", whole},
      {"nocolon", whole},
      {"", whole},
      {"h" + std::string(32, 'a') + ":x", whole},
      {"https://" + std::string(2041, 'a'), whole},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ErrText(checkURL(addr)), want) << addr;
  EXPECT_TRUE(checkURL("https://" + std::string(2040, 'a')));
}

TEST(RightsTest, WhoSeesAndUsesWhat) {
  FakeClock clock;
  auto m = testing::managerOver(nullptr, nullptr, clock);
  auto store = std::make_shared<LocalStore>("", nullptr);
  m->SetLocal(store);
  // The owner must be set before access is asked for, since ownership is decided by comparing the
  // grant's person with this id.
  m->SetOwner("u-own", "");
  const link::DeviceGrant ownerGrant{.user_id = "u-own", .person = "u-own", .name = "Owner"};
  const link::DeviceGrant other{.user_id = "u-bo", .person = "u-bo", .name = "Bo"};

  // The offer is off: only the window and the owner's session here pass.
  EXPECT_EQ(ErrText(m->accessFor(&ownerGrant, false, false)), kErrNotOffered);
  EXPECT_TRUE(m->accessFor(&ownerGrant, true, false));
  EXPECT_TRUE(m->accessFor(nullptr, false, true));
  EXPECT_EQ(ErrText(m->accessFor(&other, true, false)), kErrNotOffered) << "here counts only for the owner";

  // From here the offer is on, so the dereferences below hold a value even for parties that are
  // not the owner here.
  ASSERT_TRUE(store->Set({.offer = true, .phones = {"android:phone:S1"}, .shared_use = false}));
  auto window = *m->accessFor(nullptr, false, true);
  auto owner = *m->accessFor(&ownerGrant, false, false);
  auto bo = *m->accessFor(&other, false, false);
  // No grant at all gives a party that may only watch.
  auto nobody = *m->accessFor(nullptr, false, false);
  EXPECT_EQ(window.g.person, "u-own");
  EXPECT_TRUE(owner.owner);
  EXPECT_FALSE(owner.here);

  EXPECT_TRUE(bo.sees("ios:A", false));
  EXPECT_FALSE(bo.sees("android:phone:S1", true)) << "an offered phone only for the owner or an Only grant";
  EXPECT_TRUE(owner.sees("android:phone:S1", true));
  EXPECT_FALSE(owner.sees("android:phone:S2", true)) << "an unoffered phone is seen by nobody";
  EXPECT_FALSE(window.sees("android:phone:S2", true));
  link::DeviceGrant onlyPhone = other;
  // An Only list works both ways: it opens the offered phone to this person and hides the
  // simulator.
  onlyPhone.only = {"android:phone:S1"};
  auto phoneGrant = *m->accessFor(&onlyPhone, false, false);
  EXPECT_TRUE(phoneGrant.sees("android:phone:S1", true));
  EXPECT_FALSE(phoneGrant.sees("ios:A", false));

  EXPECT_TRUE(window.mayUse("ios:A"));
  EXPECT_TRUE(owner.mayUse("ios:A"));
  EXPECT_FALSE(bo.mayUse("ios:A")) << "others only watch without shared use";
  EXPECT_FALSE(nobody.mayUse("ios:A"));
  EXPECT_TRUE(owner.mayInstall() && window.mayOpenHost() && owner.mayReadAllLogs());
  EXPECT_FALSE(bo.mayInstall() || bo.mayOpenHost() || bo.mayReadAllLogs());

  ASSERT_TRUE(store->Set({.offer = true, .phones = {}, .shared_use = true}));
  // Access holds a copy of the choices, so the old value would not notice that shared use was
  // turned on.
  bo = *m->accessFor(&other, false, false);
  EXPECT_TRUE(bo.mayUse("ios:A"));
  link::DeviceGrant boAgent = other;
  boAgent.agent = true;
  EXPECT_FALSE(m->accessFor(&boAgent, false, false)->mayUse("ios:A"))
      << "another person's agent only watches";
  link::DeviceGrant watchOne = other;
  watchOne.watch = true;
  // Being listed for use wins over the watch flag, but just for the device named.
  watchOne.use = {"ios:A"};
  auto w = *m->accessFor(&watchOne, false, false);
  EXPECT_TRUE(w.mayUse("ios:A"));
  EXPECT_FALSE(w.mayUse("ios:B"));

  // Addresses: the owner and the window may open this computer's own.
  EXPECT_TRUE(owner.checkAddress("http://localhost:3000"));
  EXPECT_TRUE(window.checkAddress("http://127.0.0.1"));
  EXPECT_EQ(ErrText(bo.checkAddress("http://localhost:3000")), kErrOwnAddress);
  // The scheme check comes before the owner's exemption, so it binds the owner too.
  EXPECT_EQ(ErrText(owner.checkAddress("file:///x")), "devices: file: addresses are not opened on devices");

  // Before the owner is known, an empty person is never the owner.
  auto fresh = testing::managerOver(nullptr, nullptr, clock);
  fresh->SetLocal(store);
  link::DeviceGrant empty{.user_id = "u-x", .person = "", .name = "X"};
  // The store still offers the devices, so access is granted and the owner flag can be read. Both
  // ids are empty here, and a plain comparison would call them equal.
  EXPECT_FALSE(fresh->accessFor(&empty, true, false)->owner);
}

}  // namespace
}  // namespace varnel::devices
