// Resource tables: the lookup order of close, drawn ids, lookup by kind and the clean-up at exit.
#include "Closable.h"
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

TEST(Resources, CloseLooksInTheWebViewThenTheWindowThenTheApplication) {
    BridgeHarness h;
    std::vector<std::string> closed;
    auto webview = h.bridge.webview("main");
    // One object goes into each table and the ids are closed in the order application, window,
    // webview. The first id lies only in the application table, so its close has to pass the other
    // two tables before it finds anything.
    auto in_app = h.bridge.app_resources().add(std::make_shared<Closable>(&closed, "app"));
    auto in_window = webview->window->resources.add(std::make_shared<Closable>(&closed, "window"));
    auto in_webview = webview->resources.add(std::make_shared<Closable>(&closed, "webview"));
    for (auto rid : {in_app, in_window, in_webview})
        EXPECT_EQ(h.call("plugin:resources|close", json{{"rid", rid}})->body, "null");
    EXPECT_EQ(closed, (std::vector<std::string>{"app", "window", "webview"}));
    // The close in the loop took the object out of its table, so a second close with the same id
    // is refused.
    EXPECT_EQ(rejection(h.call("plugin:resources|close", json{{"rid", in_webview}})),
              "The resource id " + std::to_string(in_webview) + " is invalid.");
    // A numeric string is not converted: the argument fails on its type, before any table is
    // searched.
    EXPECT_EQ(rejection(h.call("plugin:resources|close", json{{"rid", "1"}})),
              "invalid args `rid` for command `close`: invalid type: string \"1\", expected u32");
}

TEST(Resources, ADrawnIdThatIsTakenIsDrawnAgain) {
    ResourceTable table;
    // The first add takes 7. The second draws 7 and 7 again, both taken, and settles on 8, which
    // uses up all four draws; one more draw would read past the end of the vector.
    std::vector<ResourceId> draws{7, 7, 7, 8};
    std::size_t next = 0;
    table.set_id_source([&] { return draws[next++]; });
    std::vector<std::string> closed;
    auto first = std::make_shared<Closable>(&closed, "first");
    EXPECT_EQ(table.add(first), 7u);
    EXPECT_EQ(table.add(std::make_shared<Closable>(&closed, "second")), 8u);
    // The clash left the first entry in place instead of replacing it.
    EXPECT_EQ(table.get<Closable>(7).value(), first);
    EXPECT_EQ(table.get<Closable>(9).error(), "The resource id 9 is invalid.");
}

TEST(Resources, LookupByKindRefusesAnObjectOfAnotherKind) {
    // A sibling of Closable: both can lie in the same table, and only the requested type tells
    // them apart. The refusal has the same text as for an id that was not handed out.
    struct Other : Resource {};
    ResourceTable table;
    auto rid = table.add(std::make_shared<Other>());
    EXPECT_EQ(table.get<Closable>(rid).error(), "The resource id " + std::to_string(rid) + " is invalid.");
    // The refused lookup did not remove the object.
    EXPECT_TRUE(table.get<Other>(rid));
}

TEST(Resources, TheApplicationTableIsEmptiedWithoutClosingAtCleanUp) {
    BridgeHarness h;
    std::vector<std::string> closed;
    h.bridge.app_resources().add(std::make_shared<Closable>(&closed, "app"));
    h.bridge.clean_up();
    // The table lets go of its objects without calling their close, which is why `closed` stays
    // empty.
    EXPECT_EQ(h.bridge.app_resources().size(), 0u);
    EXPECT_TRUE(closed.empty());
}
