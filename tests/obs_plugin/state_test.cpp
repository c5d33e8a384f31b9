// The state the dialog shows and the outcome the user reads, from recorded
// event streams of every command and outcome.
#include <gtest/gtest.h>

#include "stream.h"
#include "vextrel_obs/state.h"

namespace vextrel::obs {
namespace {

// Feeds a recorded stream, event by event and in its order, to a fresh reader and returns that
// reader with the outcome it gathered. When `progress` is given it receives the text `add`
// returned for each event; events that give no text are skipped, so the list holds just what would
// be shown.
ClipReader read_clip(const std::string& stream, std::vector<std::string>* progress = nullptr) {
  ClipReader reader;
  for (const auto& event : read_stream(stream)) {
    std::string text = reader.add(event);
    if (progress && !text.empty()) progress->push_back(text);
  }
  return reader;
}

TEST(ClipOutcome, EveryOutcomeReadsAsASentence) {
  struct Case {
    const char* stream;
    int exit_status;
    // The status the reader holds once the stream has ended; it stays empty when no final event
    // came, as for process_cut_off. Only in that row does the exit status show up in the text.
    // Three rows share "error" and still read differently, so the status alone does not choose the
    // sentence.
    const char* status;
    const char* text;
  } cases[] = {
      {"process_done", 0, "done",
       "Your Short is ready: "
       "/home/ana/Videos/Vextrel/formatted/2024-05-01_20-15-03_Scene_vertical_split.mp4"},
      {"process_pending", 0, "pending",
       "Offline: clip kept locally and will upload automatically"},
      {"process_failed", 1, "failed", "Clip kept locally (no speech found)"},
      {"process_needs_review", 1, "needs_review",
       "Clip kept locally (held for moderation)"},
      {"process_refused", 1, "error", "Clip kept locally (monthly limit reached)"},
      {"process_not_connected", 1, "error",
       "This computer is not connected to a Vextrel account. Open Tools → Vextrel and click "
       "\"Link this computer\"."},
      {"process_not_found", 1, "error", "Couldn't make your Short: replay file not found"},
      {"process_noise", 0, "done", "Your Short is ready: /tmp/v.mp4"},
      {"process_cut_off", 137, "",
       "Vextrel stopped without a result (exit status 137); the raw clip is "
       "/home/ana/Videos/Vextrel/raw/2024-05-01_20-15-03_Scene_raw.mp4."},
  };
  for (const auto& c : cases) {
    // A new reader for each row, so nothing from an earlier stream can leak into the next outcome.
    ClipReader reader = read_clip(c.stream);
    EXPECT_EQ(reader.outcome().status, c.status) << c.stream;
    EXPECT_EQ(outcome_text(reader.outcome(), c.exit_status), c.text) << c.stream;
  }
}

TEST(ClipOutcome, KeepsTheFilesAndProgressOfAFinishedClip) {
  std::vector<std::string> progress;
  ClipReader reader = read_clip("process_done", &progress);
  // A reference into `reader`, which has to outlive it.
  const ClipOutcome& o = reader.outcome();
  EXPECT_EQ(o.raw, "/home/ana/Videos/Vextrel/raw/2024-05-01_20-15-03_Scene_raw.mp4");
  ASSERT_EQ(o.formatted.size(), 2u);
  EXPECT_EQ(o.log.size(), 2u);
  // Compares the whole list, so order and number count: the event that ends the clip adds no
  // progress text, as its result is read from the outcome instead.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Replay copied to "
                          "/home/ana/Videos/Vextrel/raw/2024-05-01_20-15-03_Scene_raw.mp4. "
                          "Uploading…",
                          "Uploaded (3/30 this month). Waiting for the vertical clips…"}));

  ClipReader refused = read_clip("process_refused");
  EXPECT_EQ(refused.outcome().http, 403);
  // A refusal and a computer that is not connected both have the status "error"; `relink` is what
  // tells them apart, and a 403 by itself must not set it.
  EXPECT_FALSE(refused.outcome().relink);
  EXPECT_TRUE(read_clip("process_not_connected").outcome().relink);
  EXPECT_EQ(read_clip("process_noise").outcome().unreadable_lines, 3);
}

// The first final event wins: a "done" after "pending" neither replaces the status nor adds its
// files.
TEST(ClipOutcome, NothingCountsAfterTheFinalEvent) {
  ClipReader reader;
  reader.add(parse_event(R"({"event": "pending", "raw": "/r.mp4", "pending": "/p.json"})"));
  reader.add(parse_event(R"({"event": "done", "raw": "/r.mp4", "formatted": ["/v.mp4"]})"));
  EXPECT_EQ(reader.outcome().status, "pending");
  EXPECT_TRUE(reader.outcome().formatted.empty());
}

TEST(ClipOutcome, SaysWhyThePluginGaveUp) {
  ClipReader reader = read_clip("process_cut_off");
  // The reason takes the place of the exit status: "Vextrel " + reason + ".". The raw clip's path,
  // which the same stream yields with exit status 137, is left out here.
  EXPECT_EQ(outcome_text(reader.outcome(), std::nullopt, "was stopped after 120 minutes"),
            "Vextrel was stopped after 120 minutes.");
  EXPECT_EQ(outcome_text(ClipOutcome{}, std::nullopt), "Vextrel stopped without a result.");
  // A "done" without any formatted file must still give a sentence; it ends after the colon, with
  // an empty path.
  ClipOutcome done;
  done.status = "done";
  EXPECT_EQ(outcome_text(done, 0), "Your Short is ready: ");
}

TEST(PanelStatus, EveryAccountState) {
  struct Case {
    const char* stream;
    Account account;
    const char* text;
  } cases[] = {
      {"status_linked", Account::linked, "Linked as ana."},
      {"status_offline", Account::offline,
       "Linked as ana, but the clip service cannot be reached (offline)."},
      {"status_not_linked", Account::not_linked,
       "This computer is not linked to a Vextrel account."},
      {"status_revoked", Account::revoked,
       "This computer was unlinked on the Vextrel site. Link it again."},
  };
  for (const auto& c : cases) {
    // Starts from an empty state each time, so every account text has to come from its own stream
    // alone.
    PanelState state;
    for (const auto& event : read_stream(c.stream)) apply_status(state, event);
    EXPECT_EQ(state.account, c.account) << c.stream;
    EXPECT_EQ(account_text(state), c.text) << c.stream;
  }
}

TEST(PanelStatus, ChoicesComeFromTheAccountAndSurviveGoingOffline) {
  PanelState state;
  apply_status(state, read_stream("status_linked").at(0));
  EXPECT_EQ(state.layouts, (std::vector<std::string>{"blur", "crop", "fit"}));
  EXPECT_EQ(state.styles, (std::vector<std::string>{"plain", "title"}));
  EXPECT_EQ(state.fonts, (std::vector<std::string>{"DejaVu Sans", "DejaVu Serif"}));
  EXPECT_EQ(state.account_layout, "crop");
  EXPECT_EQ(state.limits, "uploads up to 100 MB, 30 clips a month, clips up to 60 s");

  // Applied to the same state on purpose: the three layouts read while linked must still be there
  // afterwards.
  apply_status(state, read_stream("status_offline").at(0));
  EXPECT_EQ(state.account, Account::offline);
  EXPECT_EQ(state.layouts.size(), 3u);

  apply_status(state, read_stream("status_revoked").at(0));
  EXPECT_EQ(state.login, "");

  // Lists of records, null values and odd limits.
  PanelState other;
  // An object in a list counts by its "id" or else its "name", and a bare number by its text, so 4
  // becomes "4". A null or a string where a list belongs gives an empty list. 1048576 bytes are
  // 1024 * 1024, hence 1 MB, and "gpu_seconds" is shown under its own key with the underscore as a
  // space.
  apply_status(other, parse_event(R"({"event": "status", "linked": true, "login": "bo",
      "layout": null, "style": null, "font": null, "layouts": [{"id": "split"}, {"name": "pip"}, 4],
      "styles": null, "fonts": "x", "limits": {"max_bytes": 1048576, "gpu_seconds": 20}})"));
  EXPECT_EQ(other.layouts, (std::vector<std::string>{"split", "pip", "4"}));
  EXPECT_TRUE(other.styles.empty());
  EXPECT_TRUE(other.fonts.empty());
  EXPECT_EQ(other.account_layout, "");
  EXPECT_EQ(other.limits, "uploads up to 1 MB, gpu seconds: 20");

  PanelState failed;
  // Without a status event the account is not known, so the text carries the given reason instead
  // of an account state.
  finish_status_without_event(failed, "Vextrel gave no answer within 60 s");
  EXPECT_EQ(account_text(failed),
            "The account could not be checked: Vextrel gave no answer within 60 s");
}

TEST(PanelLink, CodesThenTheEnd) {
  PanelState state;
  auto approved = read_stream("link_approved");
  apply_link(state, approved.at(0));
  EXPECT_TRUE(state.linking);
  EXPECT_EQ(state.link_code, "BCDF-GHJK");
  EXPECT_EQ(state.link_url, "http://127.0.0.1:8787/device?user_code=BCDF-GHJK");
  // A second code replaces the first while linking goes on.
  apply_link(state, approved.at(1));
  EXPECT_EQ(state.link_code, "LMNP-QRST");
  // The last event ends the linking, clears the code and sets account and login together, so the
  // account text is right without another status event.
  apply_link(state, approved.at(2));
  EXPECT_FALSE(state.linking);
  EXPECT_EQ(state.link_code, "");
  EXPECT_EQ(state.account, Account::linked);
  EXPECT_EQ(account_text(state), "Linked as ana.");

  PanelState expired;
  for (const auto& event : read_stream("link_expired")) apply_link(expired, event);
  EXPECT_FALSE(expired.linking);
  EXPECT_EQ(expired.link_error, "link expired; click Connect again");
  // A failed link says nothing about the account, which keeps its earlier value.
  EXPECT_EQ(expired.account, Account::unknown);

  PanelState cut;
  apply_link(cut, approved.at(0));
  // With no final event, this call has to end the linking and clear the code itself, or the
  // dialog's state would keep a code nobody waits for.
  finish_link_without_event(cut, "linking was cancelled");
  EXPECT_FALSE(cut.linking);
  EXPECT_EQ(cut.link_code, "");
  EXPECT_EQ(cut.link_error, "linking was cancelled");

  // `state` is still linked as ana from the steps above, so the empty login below shows a real
  // change.
  for (const auto& event : read_stream("unlink")) apply_unlink(state, event);
  EXPECT_EQ(state.account, Account::not_linked);
  EXPECT_EQ(state.login, "");
}

TEST(PanelRecent, TheNewestClipsAtMostTen) {
  PanelState state;
  apply_recent(state, read_stream("recent").at(0));
  EXPECT_EQ(state.recent_folder, "/home/ana/Videos/Vextrel/formatted");
  // Stops the test here if the size is wrong, since the lines below index into the list.
  ASSERT_EQ(state.recent.size(), 2u);
  EXPECT_EQ(state.recent[0].name, "2024-05-01_20-15-03_obs_vertical_split.mp4");
  EXPECT_EQ(state.recent[0].mtime, 1714594503);

  Json many = {{"event", "recent"}, {"folder", "/f"}, {"items", Json::array()}};
  // Twelve items, two more than are kept; none has an "mtime" yet.
  for (int i = 0; i < 12; ++i)
    many["items"].push_back({{"name", std::to_string(i)}, {"path", "/f/" + std::to_string(i)}});
  many["items"].push_back("junk");
  // Far beyond any 64-bit integer. Converting such a double directly is undefined in C++, so the
  // value has to be limited first; it ends as 1000000000000000.
  many["items"][1]["mtime"] = 1e300;
  many["items"][2]["mtime"] = "soon";
  // Goes through text and `parse_event`, so the odd values arrive as they would from a printed
  // line.
  apply_recent(state, parse_event(many.dump()));
  EXPECT_EQ(state.recent.size(), 10u);
  // A missing time and one that is not a number, "soon" in item 2, both become 0, and the items
  // stay in the list.
  EXPECT_EQ(state.recent[0].mtime, 0);
  EXPECT_EQ(state.recent[1].mtime, 1000000000000000);
  EXPECT_EQ(state.recent[2].mtime, 0);
}

}  // namespace
}  // namespace vextrel::obs
