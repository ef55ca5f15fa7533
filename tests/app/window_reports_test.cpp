/*
 * Replays scripted sequences of window events on a WindowReports and checks which position reports
 * it sends and which it leaves out. Each Sequence is a list of Steps run in order on a fresh
 * WindowReports built for the ontimeupdate event. Event steps go through on_event and are checked
 * against their expected Delivery. Answer and Closed steps call let_through for one label, and a
 * page load calls let_all_through. The test also counts the steps expected as LeaveOut and
 * compares that count with left_out() at the end.
 */
#include "app/window_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvelin::app {
namespace {

// One thing that happens to the windows, in order. An event step says whether it went.
struct Step {
    // Only Event steps are checked; Answer and Closed are handled alike by the test, and PageLoad
    // acts on every label at once.
    enum class Kind { Event, Answer, PageLoad, Closed } kind;
    std::string label;
    std::string event;
    std::string payload;
    // Only report() passes anything but Send; for non-event steps this field is never read.
    Delivery expected = Delivery::Send;
};

// Builds an ontimeupdate event, the one event name the test's WindowReports is constructed to
// watch, so only these steps may be left out.
Step report(std::string label, std::string payload, Delivery expected)
{
    return {Step::Kind::Event, std::move(label), "ontimeupdate", std::move(payload), expected};
}
// Any other event name; the sequences expect it to be sent, and afterwards the next identical
// report for that label is sent again.
Step other(std::string label, std::string event, std::string payload = "0")
{
    return {Step::Kind::Event, std::move(label), std::move(event), std::move(payload), Delivery::Send};
}
Step answer(std::string label)
{
    return {Step::Kind::Answer, std::move(label), "", "", Delivery::Send};
}
Step page_load()
{
    return {Step::Kind::PageLoad, "", "", "", Delivery::Send};
}
Step closed(std::string label)
{
    return {Step::Kind::Closed, std::move(label), "", "", Delivery::Send};
}

struct Sequence {
    char const* name;
    std::vector<Step> steps;
};

// Gives gtest the sequence name for failure messages instead of a byte dump of the steps.
void PrintTo(Sequence const& s, std::ostream* out)
{
    *out << s.name;
}

class WindowReportsSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(WindowReportsSequence, SendsWhatChangesThePage)
{
    WindowReports reports("ontimeupdate");
    // Running total of expected LeaveOut steps; e.g. the first sequence leaves out two reports, so
    // left_out() must end at 2.
    std::uint64_t left_out = 0;
    int index = 0;
    for (auto const& step : GetParam().steps) {
        switch (step.kind) {
        case Step::Kind::Event:
            // The step index in the message shows which step of the sequence diverged.
            EXPECT_EQ(reports.on_event(step.label, step.event, step.payload), step.expected)
                << "step " << index;
            left_out += step.expected == Delivery::LeaveOut ? 1 : 0;
            break;
        case Step::Kind::Answer:
        case Step::Kind::Closed:
            reports.let_through(step.label);
            break;
        case Step::Kind::PageLoad:
            reports.let_all_through();
            break;
        }
        ++index;
    }
    EXPECT_EQ(reports.left_out(), left_out);
}

// held and later differ only in current_duration (1500 vs 2000); sought jumps to 40000 with the
// same total.
auto const held = R"({"total_duration":60000,"current_duration":1500})";
auto const later = R"({"total_duration":60000,"current_duration":2000})";
auto const sought = R"({"total_duration":60000,"current_duration":40000})";

// In the last sequence, page_load resets both windows, but closed("main") resets only main: main
// is sent again while extra is left out.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowReportsSequence,
    ::testing::Values(
        Sequence{"a paused position goes once",
                 {report("main", held, Delivery::Send), report("main", held, Delivery::LeaveOut),
                  report("main", held, Delivery::LeaveOut)}},
        Sequence{"a moving position goes every time",
                 {report("main", held, Delivery::Send), report("main", later, Delivery::Send),
                  report("main", held, Delivery::Send)}},
        Sequence{"a seek while paused is reported",
                 {report("main", held, Delivery::Send), report("main", held, Delivery::LeaveOut),
                  answer("main"), report("main", sought, Delivery::Send),
                  report("main", sought, Delivery::LeaveOut)}},
        Sequence{"an answer lets the same position through again",
                 {report("main", held, Delivery::Send), answer("main"), report("main", held, Delivery::Send),
                  report("main", held, Delivery::LeaveOut)}},
        Sequence{"another event in between lets it through",
                 {report("main", held, Delivery::Send), other("main", "onstatuschange", R"({"msg":""})"),
                  report("main", held, Delivery::Send), other("main", "onbuffer", "1"),
                  report("main", held, Delivery::Send)}},
        Sequence{"each window has its own last report",
                 {report("main", held, Delivery::Send), report("lyric", held, Delivery::Send),
                  answer("lyric"), report("main", held, Delivery::LeaveOut),
                  report("lyric", held, Delivery::Send), other("lyric", "onended"),
                  report("main", held, Delivery::LeaveOut)}},
        Sequence{"a loaded page or a new window starts afresh",
                 {report("main", held, Delivery::Send), report("extra", held, Delivery::Send), page_load(),
                  report("main", held, Delivery::Send), report("extra", held, Delivery::Send), closed("main"),
                  report("main", held, Delivery::Send), report("extra", held, Delivery::LeaveOut)}}));

} // namespace
} // namespace corvelin::app
