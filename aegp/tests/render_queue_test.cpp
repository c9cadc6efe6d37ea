// /render-queue against the simulated host: queue state and item status vocabularies,
// composition names and output paths read from host UTF-16 handles, and the failure cases.
#include <gtest/gtest.h>

#include "sim_session.h"

namespace quorvel::aegp::testing {
namespace {

Json compItem(int id, const std::string& name) {
  return {{"id", id}, {"type", "comp"}, {"name", name}, {"width", 64}, {"height", 64}};
}

// Json::array keeps the project list an array with one element; left to itself, a brace list of
// string-keyed pairs becomes an object.
Json fixtureWith(const std::vector<Json>& items, const Json& queue) {
  return {{"projects", Json::array({{{"items", items}}})}, {"render_queue", queue}};
}

// Runs one whole session per call: start, a single GET, quit. The exit report is checked before
// the body is returned, so each caller also tests that the request left nothing behind at
// shutdown.
Json renderQueue(const SimLaunch& launch, int expected_status = 200) {
  SimSession host(launch);
  const HttpResponse r = host.get("/render-queue");
  EXPECT_EQ(r.status, expected_status) << r.body;
  const Json report = host.quit();
  expectCleanExit(report);
  return r.json();
}

TEST(AegpRenderQueue, AnEmptyQueue) {
  SimLaunch launch;
  EXPECT_EQ(renderQueue(launch),
            (Json{{"ok", true}, {"state", "stopped"}, {"num_items", 0}, {"items", Json::array()}}));
}

TEST(AegpRenderQueue, ItemsWithNamesStatusesAndOutputPaths) {
  SimLaunch launch;
  launch.fixture = fixtureWith(
      {compItem(1, "Main"), compItem(2, "Titles ü 😀")},
      {{"state", 2},
       {"items",
        {{{"comp_id", 1}, {"status", 2}, {"output_paths", {"/renders/main.mov", ""}}},
         {{"comp_id", nullptr}, {"status", 6}, {"output_paths", {"/renders/gone.mov"}}},
         {{"comp_id", 2}, {"status", 3}, {"output_paths", Json::array()}},
         {{"comp_id", 1}, {"fetch_fails", true}},
         {{"comp_id", 2}, {"status", -1}, {"output_paths", {nullptr, "/renders/b.png", "/renders/c.png"}}}}}});
  const Json j = renderQueue(launch);
  EXPECT_EQ(j["state"], "rendering");
  EXPECT_EQ(j["num_items"], 5) << "the host's count, even with an item skipped";
  // The index is the 1-based position in the host's queue, so the item whose fetch fails leaves a
  // gap between 3 and 5. Empty and null output paths are dropped without a placeholder. An item
  // with no composition is still listed, under an empty name.
  const Json expected_items = {
      {{"index", 1}, {"comp_name", "Main"}, {"status", "queued"}, {"output_paths", {"/renders/main.mov"}}},
      {{"index", 2}, {"comp_name", ""}, {"status", "done"}, {"output_paths", {"/renders/gone.mov"}}},
      {{"index", 3}, {"comp_name", "Titles ü 😀"}, {"status", "rendering"}, {"output_paths", Json::array()}},
      {{"index", 5},
       {"comp_name", "Titles ü 😀"},
       {"status", "will_continue"},
       {"output_paths", {"/renders/b.png", "/renders/c.png"}}},
  };
  EXPECT_EQ(j["items"], expected_items);
}

TEST(AegpRenderQueue, StateAndStatusVocabularies) {
  // Only -1 to 6 have names of their own; the values on either side (-3, -2 and 7) read as "none".
  const std::vector<std::pair<int, std::string>> statuses = {
      {-2, "none"},        {-1, "will_continue"}, {0, "needs_output"}, {1, "unqueued"}, {2, "queued"}, {3, "rendering"},
      {4, "user_stopped"}, {5, "err_stopped"},    {6, "done"},         {7, "none"},     {-3, "none"}};
  Json items = Json::array();
  // One queue item per status lets each launch check the whole table. The names are compared by
  // position further down, which relies on the items coming back in this order.
  for (const auto& [value, name] : statuses) items.push_back({{"comp_id", 1}, {"status", value}});
  for (const auto& [state, name] : std::vector<std::pair<Json, std::string>>{
           {0, "stopped"}, {1, "paused"}, {2, "rendering"}, {3, "unknown"}, {-1, "unknown"}}) {
    SCOPED_TRACE(state.dump());
    SimLaunch launch;
    launch.fixture = fixtureWith({compItem(1, "A")}, {{"state", state}, {"items", items}});
    const Json j = renderQueue(launch);
    EXPECT_EQ(j["state"], name);
    ASSERT_EQ(j["items"].size(), statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(j["items"][i]["status"], statuses[i].second);
  }
  SimLaunch failing;
  // State 1 would read as "paused", so "unknown" shows that the failed call decided the answer and
  // not the stored value.
  failing.fixture = fixtureWith({compItem(1, "A")}, {{"state", 1}, {"state_fails", true}});
  EXPECT_EQ(renderQueue(failing)["state"], "unknown");
}

TEST(AegpRenderQueue, WithoutTheRenderQueueSuiteTheStateIsUnknownAndItemsAreListed) {
  SimLaunch launch;
  launch.fixture = fixtureWith({compItem(1, "Main")}, {{"items", Json::array({{{"comp_id", 1}, {"status", 2}}})}});
  launch.args = {"--missing-suite", "AEGP Render Queue Suite"};
  const Json j = renderQueue(launch);
  EXPECT_EQ(j["state"], "unknown");
  EXPECT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["comp_name"], "Main");
}

TEST(AegpRenderQueue, MissingSuitesAndAFailingCount) {
  // Each of these suites is needed for the endpoint, so losing just one gives 501. The render
  // queue suite is not in the list because without it only the state is lost.
  for (const char* suite : {"AEGP Render Queue Item Suite", "AEGP Output Module Suite", "AEGP Memory Suite",
                            "AEGP Item Suite", "AEGP Comp Suite"}) {
    SCOPED_TRACE(suite);
    SimLaunch launch;
    launch.args = {"--missing-suite", suite};
    EXPECT_EQ(renderQueue(launch, 501),
              (Json{{"ok", false}, {"error", "rq_telemetry capability unavailable on this After Effects host"}}));
  }
  SimLaunch failing;
  // A host call that fails while the capability is present gives 500 with the host's error number,
  // which keeps it apart from the 501 above.
  failing.fixture = fixtureWith({}, {{"count_fails", true}});
  EXPECT_EQ(renderQueue(failing, 500), (Json{{"ok", false}, {"error", "AEGP_GetNumRQItems failed (err=1)"}}));
}

TEST(AegpRenderQueue, Utf16HandlesOfEveryShape) {
  struct Case {
    std::string name;
    Json item;  // extra keys of the composition item
    std::string expected;
  };
  // Handle sizes are in bytes and a UTF-16 unit takes two. Size 4 therefore holds only the units
  // 120 and 121 ("xy"), size 5 adds half a unit that is ignored, and size 1 holds no unit at all.
  // Text ends at the first zero unit or at the last whole unit, whichever comes first. An unpaired
  // surrogate becomes U+FFFD, and its literal is split so that the "A" is not read as another hex
  // digit of the escape.
  const std::vector<Case> cases = {
      {"zero unit inside a 10-byte handle", {{"name_units", {97, 98, 0, 99, 100}}, {"name_handle_size", 10}}, "ab"},
      {"1-byte handle", {{"name_units", {97}}, {"name_handle_size", 1}}, ""},
      {"empty handle", {{"name_units", Json::array()}, {"name_handle_size", 0}}, ""},
      {"no zero unit within the size", {{"name_units", {120, 121, 122}}, {"name_handle_size", 4}}, "xy"},
      {"odd size", {{"name_units", {120, 121, 122}}, {"name_handle_size", 5}}, "xy"},
      {"leading zero unit", {{"name_units", {0, 65}}, {"name_handle_size", 4}}, ""},
      {"surrogate pair", {{"name_units", {0xD83D, 0xDE00, 0}}}, "😀"},
      {"unpaired surrogate",
       {{"name_units", {0xD800, 65, 0}}},
       "\xEF\xBF\xBD"
       "A"},
      {"lock fails", {{"name", "Main"}, {"name_lock_fails", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json item = compItem(1, "");
    // The case's keys are laid over an item with an empty name. The lock case sets the name to
    // "Main", so its empty result comes from the failed lock and not from an empty name.
    item.update(c.item);
    SimLaunch launch;
    launch.fixture = fixtureWith({item}, {{"items", Json::array({{{"comp_id", 1}, {"status", 2}}})}});
    const Json j = renderQueue(launch);  // also checks that every handle was freed
    ASSERT_EQ(j["items"].size(), 1u);
    EXPECT_EQ(j["items"][0]["comp_name"], c.expected);
  }
}

TEST(AegpRenderQueue, WithoutTheUtilitySuiteTasksRunOnTheRegularIdleCalls) {
  SimLaunch launch;
  launch.fixture = fixtureWith({compItem(1, "Main")}, {{"items", Json::array({{{"comp_id", 1}, {"status", 2}}})}});
  launch.args = {"--missing-suite", "AEGP Utility Suite"};
  // The session is opened here and not through renderQueue because the call counts in the exit
  // report are needed.
  SimSession host(launch);
  const HttpResponse r = host.get("/render-queue");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["items"][0]["comp_name"], "Main");
  const Json report = host.quit();
  expectCleanExit(report);
  // A function that was not called may be absent from the counts, so the default of 0 stands for
  // no call.
  EXPECT_EQ(report["calls"].value("AEGP_CauseIdleRoutinesToBeCalled", 0), 0);
}

TEST(AegpRenderQueue, RunningATaskShortensTheNextSleepToOneTick) {
  SimSession host;
  ASSERT_EQ(host.get("/render-queue").status, 200);
  const Json r = host.quit();
  expectCleanExit(r);
  // sleep_after_idle counts idle calls by the sleep they left behind, keyed by the number of ticks
  // as text. Key "1" must appear at least once after a task has run.
  EXPECT_GE(r["sleep_after_idle"].value("1", 0), 1) << r["sleep_after_idle"].dump();
  EXPECT_GE(r["calls"].value("AEGP_CauseIdleRoutinesToBeCalled", 0), 1);
}

}  // namespace
}  // namespace quorvel::aegp::testing
