// The program's command line, password handling and connection limits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "quorlin-agent/agent.hpp"
#include "quorlin/util.hpp"
#include "tests/agent/helpers.hpp"

using namespace quorlin_agent;

namespace {

Parsed run(std::vector<std::string> args) { return parse_args(args); }

std::string error_of(std::vector<std::string> args) {
  Parsed p = run(std::move(args));
  auto* e = std::get_if<ArgError>(&p);
  return e ? e->message : "<no error>";
}

Args args_of(std::vector<std::string> args) {
  Parsed p = run(std::move(args));
  EXPECT_TRUE(std::holds_alternative<Args>(p)) << (std::holds_alternative<ArgError>(p) ? std::get<ArgError>(p).message : "");
  return std::holds_alternative<Args>(p) ? std::get<Args>(p) : Args{};
}

TEST(AgentArgs, PortForms) {
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
  };
  const Case ok[] = {
      {{}, 29170},
      {{"--port", "80"}, 80},
      {{"--port=80"}, 80},
      {{"--port", "+443"}, 443},
      {{"--port=65535"}, 65535},
      {{"--port", "1", "--port", "2"}, 2},
  };
  for (const auto& c : ok) EXPECT_EQ(args_of(c.args).port, c.port) << c.args.size();
  for (std::string bad : {"0", "65536", "-1", "8a", "", "++1", "+", "99999999999999999999", " 80"}) {
    EXPECT_EQ(error_of({"--port", bad}), "--port needs a number 1-65535") << bad;
    EXPECT_EQ(error_of({"--port=" + bad}), "--port needs a number 1-65535") << bad;
  }
  EXPECT_EQ(error_of({"--port"}), "--port needs a value");
  EXPECT_EQ(error_of({"--once", "--root"}), "--root needs a value");
}

TEST(AgentArgs, OptionsAndInlineValues) {
  Args a = args_of({"--bind=::", "--password-file", "f1", "--password-file=f2", "--root", "r", "--device-file", "a",
                    "--device-file=b=c", "--once=yes", "--allow-empty-password", "--password", "p=q"});
  EXPECT_EQ(a.bind, "::");
  EXPECT_EQ(a.password_file, "f2");
  EXPECT_EQ(a.root, "r");
  EXPECT_EQ(a.device_files, (std::vector<std::string>{"a", "b=c"}));
  EXPECT_TRUE(a.once);
  EXPECT_TRUE(a.allow_weak_password);
  EXPECT_EQ(a.password, "p=q");
  EXPECT_EQ(args_of({"--install-service"}).service, ServiceMode::Install);
  EXPECT_EQ(args_of({"--uninstall-service"}).service, ServiceMode::Uninstall);
  EXPECT_EQ(args_of({"--service"}).service, ServiceMode::Service);
  // The value of an option may itself begin with dashes.
  EXPECT_EQ(args_of({"--password", "--once"}).password, "--once");
}

TEST(AgentArgs, HelpVersionAndUnknown) {
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(run({"-h"})));
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(run({"--help=1"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(run({"--once", "-V", "--bogus"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(run({"--version"})));
  EXPECT_EQ(error_of({"-h=1"}), "unknown argument \"-h=1\" (see --help)");
  EXPECT_EQ(error_of({"--bogus", "-h"}), "unknown argument \"--bogus\" (see --help)");
  EXPECT_EQ(error_of({"--por=1"}), "unknown argument \"--por=1\" (see --help)");
  EXPECT_EQ(error_of({"-help"}), "unknown argument \"-help\" (see --help)");
  EXPECT_EQ(error_of({"x\"y\\z\n\t\x01\x7f\xff"}),
            "unknown argument \"x\\\"y\\\\z\\n\\t\\u{1}\\u{7f}\\xFF\" (see --help)");
  EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(AgentPassword, FirstLineAndCharacters) {
  EXPECT_EQ(first_line("secret\r\nmore"), "secret");
  EXPECT_EQ(first_line("secret\nmore"), "secret");
  EXPECT_EQ(first_line("secret\r"), "secret\r");
  EXPECT_EQ(first_line("a\r\r\n"), "a\r");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("\n"), "");
  EXPECT_EQ(quorlin::util::char_count("abcdefg"), 7u);
  // Seven characters in fourteen bytes are still seven.
  EXPECT_EQ(quorlin::util::char_count("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 7u);
  EXPECT_FALSE(quorlin::util::valid_utf8("\xff"));
  EXPECT_FALSE(quorlin::util::valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(quorlin::util::valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(AgentPassword, Sources) {
  agent_tests::TempDir dir;
  agent_tests::write_file(dir / "pw", "from-the-file\r\nsecond line\n");
  agent_tests::write_file(dir / "empty", "");
  agent_tests::write_file(dir / "bad", "abc\xff\n");
  ::unsetenv("QUORLIN_AGENT_PASSWORD");

  Args a;
  a.password_file = dir / "pw";
  a.password = "ignored";
  auto r = obtain_password(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password.text(), "from-the-file");
  EXPECT_FALSE(r->from_option);  // the file wins: no warning about --password

  a.password_file = dir / "empty";
  ASSERT_TRUE(obtain_password(a));
  EXPECT_EQ(obtain_password(a)->password.text(), "");

  a.password_file = dir / "bad";
  EXPECT_EQ(obtain_password(a).error(), dir / "bad" + ": stream did not contain valid UTF-8");

  a.password_file = dir / "missing";
  EXPECT_EQ(obtain_password(a).error(), dir / "missing" + ": No such file or directory (os error 2)");

  a.password_file.reset();
  r = obtain_password(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password.text(), "ignored");
  EXPECT_TRUE(r->from_option);

  a.password.reset();
  ::setenv("QUORLIN_AGENT_PASSWORD", "from-env-var", 1);
  r = obtain_password(a);
  ::unsetenv("QUORLIN_AGENT_PASSWORD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password.text(), "from-env-var");
}

TEST(AgentSlots, TotalAndPerAddressLimits) {
  auto slots = Slots::make();
  std::vector<Slot> held;
  for (int i = 0; i < 8; ++i) {
    auto s = slots->admit(std::string("10.0.0.1"));
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(slots->admit(std::string("10.0.0.1")));  // the ninth from one address
  EXPECT_EQ(slots->from("10.0.0.1"), 8u);
  held.pop_back();
  EXPECT_EQ(slots->from("10.0.0.1"), 7u);
  auto again = slots->admit(std::string("10.0.0.1"));
  ASSERT_TRUE(again);
  held.push_back(std::move(*again));
  // Unknown addresses count only towards the total.
  while (slots->total() < 64) {
    auto s = slots->admit(std::nullopt);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(slots->admit(std::string("10.0.0.2")));  // the 65th
  EXPECT_FALSE(slots->admit(std::nullopt));
  EXPECT_EQ(slots->from("10.0.0.2"), 0u);
  held.clear();
  EXPECT_EQ(slots->total(), 0u);
  EXPECT_EQ(slots->from("10.0.0.1"), 0u);
}

}  // namespace
