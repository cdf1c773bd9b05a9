// The page bridge's routing, shared by the window hosts of both systems.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/web_bridge.hpp"

namespace {
using platform::BridgeRouter;
using platform::Responder;

// Collects each envelope a Responder produces. responder() parses the command out of the raw text
// and wraps the ok flag and value with bridge_envelope.
struct Answers {
  std::vector<std::string> got;
  Responder responder(const std::string& text) {
    return Responder(platform::bridge_command(text), [this](bool ok, nlohmann::ordered_json v) {
      got.push_back(platform::bridge_envelope(ok, std::move(v)));
    });
  }
};

TEST(BridgeRouter, WaitsForReadyThenAnswersInOrder) {
  BridgeRouter router;
  std::vector<std::string> seen;
  router.set_invoke_handler([&](platform::InvokeRequest r) {
    seen.push_back(r.cmd);
    r.responder.resolve(r.cmd);
    // A false return marks the command as unknown to the handler. Here that is never hit, because
    // both commands resolve before returning.
    return r.cmd != "nobody_knows";
  });
  Answers a;
  for (std::string cmd : {"first", "second"}) {
    std::string text = R"({"cmd":")" + cmd + R"("})";
    router.handle_message(text, a.responder(text));
  }
  // Messages that arrive before ready() are held, with no handler call and no answer. ready() then
  // replays them in arrival order.
  EXPECT_TRUE(a.got.empty());
  router.ready();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(a.got, (std::vector<std::string>{R"({"ok":true,"value":"first"})", R"({"ok":true,"value":"second"})"}));
}

TEST(BridgeRouter, RefusesWhatThePageMayNotCall) {
  BridgeRouter router;
  router.set_invoke_handler([](platform::InvokeRequest) { return false; });
  router.ready();
  struct Case {
    std::string text, answer;
  };
  // Unparseable text and a non-string cmd are malformed. Array args are refused while null args
  // are accepted. A plugin command outside the allowed set is refused by name. A command the
  // handler turns down with false is reported as unknown.
  const std::vector<Case> cases{
      {"not json", R"({"ok":false,"error":"malformed bridge message"})"},
      {R"({"cmd":1})", R"({"ok":false,"error":"malformed bridge message"})"},
      {R"({"cmd":"x","args":[1]})", R"({"ok":false,"error":"the arguments of x must be an object"})"},
      {R"({"cmd":"plugin:window|close"})", R"({"ok":false,"error":"command plugin:window|close is not allowed"})"},
      {R"({"cmd":"nobody_knows","args":null})", R"({"ok":false,"error":"unknown command nobody_knows"})"},
  };
  for (const auto& c : cases) {
    Answers a;
    router.handle_message(c.text, a.responder(c.text));
    ASSERT_EQ(a.got.size(), 1u) << c.text;
    EXPECT_EQ(a.got[0], c.answer) << c.text;
  }
}

TEST(BridgeRouter, EventsReachTheirListenersUntilTheDocumentChanges) {
  BridgeRouter router;
  router.ready();
  Answers a;
  std::string listen = R"({"cmd":"plugin:event|listen","args":{"event":"tick","handler":5}})";
  router.handle_message(listen, a.responder(listen));
  // The first listener gets event id 1.
  ASSERT_EQ(a.got.back(), R"({"ok":true,"value":1})");
  EXPECT_EQ(router.event_script("tick", 3),
            "window.__QUARVELIN_BRIDGE__.runCallback(5.0, {\"event\":\"tick\",\"id\":1,\"payload\":3});\n");
  EXPECT_EQ(router.event_script("other", 3), "");
  std::string unlisten = R"({"cmd":"plugin:event|unlisten","args":{"eventId":1}})";
  router.handle_message(unlisten, a.responder(unlisten));
  // Unlistening by eventId 1 removes the listener. reset_listeners drops any that remain, as
  // happens when the document changes.
  EXPECT_EQ(router.event_script("tick", 3), "");
  router.handle_message(listen, a.responder(listen));
  router.reset_listeners();
  EXPECT_EQ(router.event_script("tick", 3), "");
}

TEST(BridgeRouter, ScriptStopsWithoutItsChannel) {
  std::string script = platform::bridge_script("window.someChannel");
  // The given channel expression is placed into the script as written, and the script returns
  // early when it is falsy.
  EXPECT_NE(script.find("const channel = window.someChannel;\n  if (!channel) return;"), std::string::npos);
}

}  // namespace
