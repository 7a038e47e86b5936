#include "relay/journal.h"

#include "relay/identifiers.h"
#include "relay/journal_records.h"
#include "relay/registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using relay::journal::Outcome;

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Everything a journal's state says, as one text to compare.
std::string fingerprint(const relay::journal::State& s) {
    std::string out = "counter " + std::to_string(s.counter) + "\n";
    auto owners = s.index_owner;
    std::sort(owners.begin(), owners.end());
    for (const auto& [index, owner] : owners)
        out += "owner " + std::to_string(index) + " " + std::to_string(owner) + "\n";
    for (const auto& g : s.games) {
        out += "game " + std::to_string(g.key) + " post " + std::to_string(g.last_post_number) + "\n";
        out += g.area->ToString();
        for (int32_t c : g.channels) out += "channel " + std::to_string(c) + "\n";
        for (const auto& l : g.actions.lines) out += "line " + std::to_string(l.owner) + l.text + "\n";
        for (const auto& w : g.actions.written)
            out += "written " + std::to_string(w.number) + w.text + "\n";
        out += "next " + std::to_string(g.actions.next_number) + "\n";
        for (const auto& [u, t] : g.actions.kept) out += "kept " + std::to_string(u) + t + "\n";
        for (const auto& [u, t] : g.actions.announcements)
            out += "announced " + std::to_string(u) + t + "\n";
    }
    return out;
}

// The same for a running relay.
std::string fingerprint(relay::Vintor_RS_MainInterface& relay, int32_t users_up_to = 8) {
    std::string out;
    for (int32_t i = 0; i < relay.Get_GamesCount(); ++i) {
        relay::Vintor_RS_AGame& g = relay.game_at(static_cast<size_t>(i));
        out += "game " + std::to_string(g.Get_Index()) + " post " +
               std::to_string(g.last_post_number()) + "\n" + g.Get_AreaString();
        for (int32_t u = 1; u <= users_up_to; ++u)
            if (g.channel(u)) out += "channel " + std::to_string(u) + "\n";
        out += g.game_server_channel()->Get_DataToSend();
        out += "unconfirmed " + std::to_string(g.game_server_channel()->unconfirmed_lines()) +
               " next " + std::to_string(g.game_server_channel()->next_line_number()) + "\n";
    }
    return out;
}

class JournalTest : public ::testing::Test {
  protected:
    JournalTest() {
        char pattern[] = "/tmp/vintor_journal_XXXXXX";
        folder = std::string(::mkdtemp(pattern)) + "/";
    }
    ~JournalTest() override { fs::remove_all(folder); }

    std::unique_ptr<relay::Vintor_RS_MainInterface> relay_on_folder(
        size_t min_rewrite = relay::Journal::kDefaultMinRewriteBytes) {
        relay::RelayProgram program;
        program.JournalFolder = folder;
        program.journal_sync = relay::JournalSync::no;
        program.journal_min_rewrite_bytes = min_rewrite;
        auto r = std::make_unique<relay::Vintor_RS_MainInterface>(loop, program);
        r->OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        return r;
    }
    std::string journal_path() const { return folder + "journal/games"; }
    bool logged_with(const std::string& part) const {
        return std::any_of(logs.begin(), logs.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Two games with users, posts, actions waiting for their game server and a removed game
    // and user; the identifiers handed out.
    void play(relay::Vintor_RS_MainInterface& r) {
        int32_t index = 0;
        ASSERT_EQ(r.cmd_NewGame("chess", index, game_id), "");
        int32_t second = 0;
        std::string second_id;
        ASSERT_EQ(r.cmd_NewGame("gone", second, second_id), "");
        int32_t third = 0;
        ASSERT_EQ(r.cmd_NewGame("cards", third, third_id), "");
        ASSERT_EQ(r.cmd_RemoveGame(second, second_id), "");
        int32_t user = 0;
        ASSERT_EQ(r.cmd_NewUser(index, "anna", user, anna_id), "");
        ASSERT_EQ(r.cmd_NewUser(index, "bob", user, bob_id), "");
        ASSERT_EQ(r.cmd_PostData(index, game_id, "+ BOARD\r\nBOARD.A1 = rook\r\nBOARD.LIST = |\r\n", 1), "");
        ASSERT_EQ(r.cmd_PostData(index, game_id, "BOARD.LIST += x\r\nBOARD.EMPTY = \r\n", 2), "");
        ASSERT_EQ(r.cmd_PostAction(index, 1, anna_id, "|move;a1;|"), "");
        ASSERT_EQ(r.cmd_PostAction(index, 2, bob_id, "|move;b2;|"), "");
        ASSERT_EQ(r.cmd_PostAction(index, 1, anna_id, "|say;hi;|"), "");
        ASSERT_EQ(r.cmd_PostData(index, game_id, "- USER2\r\n", 3), "");
        ASSERT_EQ(r.cmd_NewUser(third, "carl", user, carl_id), "");
    }

    net::EventLoop loop;
    std::string folder;
    std::vector<std::string> logs;
    std::string game_id, third_id, anna_id, bob_id, carl_id;
};

TEST_F(JournalTest, GamesUsersPostsAndActionsComeBackAfterARestart) {
    std::string before;
    {
        auto r = relay_on_folder();
        ASSERT_TRUE(r->Start_Server(0));
        play(*r);
        loop.poll();
        before = fingerprint(*r);
        r->Stop_Server();
    }
    auto r = relay_on_folder();
    ASSERT_TRUE(r->Start_Server(0));
    EXPECT_EQ(fingerprint(*r), before);
    EXPECT_TRUE(logged_with("2 games with 2 users back"));
    // The old identifiers are accepted, a repeated post is answered and not applied again,
    // and no index is handed out twice.
    relay::Vintor_RS_AGame* chess = r->game(1);
    ASSERT_NE(chess, nullptr);
    EXPECT_TRUE(chess->IsUserDataOK(1, relay::identifier_digest(anna_id)));
    EXPECT_EQ(r->cmd_PostData(1, game_id, "BOARD.A1 = queen\r\n", 2), "");
    EXPECT_EQ(chess->area()->GetObject("BOARD")->GetValue("A1", 1, ""), "rook");
    EXPECT_EQ(r->cmd_PostData(1, game_id, "BOARD.A1 = queen\r\n", 4), "");
    EXPECT_EQ(chess->area()->GetObject("BOARD")->GetValue("A1", 1, ""), "queen");
    int32_t index = 0;
    std::string id;
    ASSERT_EQ(r->cmd_NewGame("next", index, id), "");
    EXPECT_EQ(index, 4);
    int32_t user = 0;
    ASSERT_EQ(r->cmd_NewUser(1, "dora", user, id), "");
    EXPECT_EQ(user, 3);
    // A user's queue went with the relay: it waits for the whole state.
    EXPECT_TRUE(chess->channel(1)->waits_for_state());
    // Stopped and started again from the menu: the same relay reads its journal again.
    const std::string now = fingerprint(*r);
    r->Stop_Server();
    EXPECT_EQ(r->Get_GamesCount(), 0);
    ASSERT_TRUE(r->Start_Server(0));
    EXPECT_EQ(fingerprint(*r), now);
    r->Stop_Server();
}

TEST_F(JournalTest, RewritesKeepTheStateAndTheFileSmall) {
    std::string before;
    size_t rewrites = 0;
    {
        auto r = relay_on_folder(4096);
        ASSERT_TRUE(r->Start_Server(0));
        play(*r);
        for (int i = 0; i < 400; ++i) {
            ASSERT_EQ(r->cmd_PostData(1, game_id, "BOARD.N = " + std::to_string(i) + "\r\n", 4 + i),
                      "");
            // A game comes and goes while rewrites run over several turns.
            if (i % 50 == 7) {
                int32_t index = 0;
                std::string id;
                ASSERT_EQ(r->cmd_NewGame("short", index, id), "");
                loop.poll();
                ASSERT_EQ(r->cmd_RemoveGame(index, id), "");
            }
            loop.poll();
        }
        while (r->journal()->rewriting()) loop.poll();
        rewrites = r->journal()->rewrites();
        EXPECT_LT(r->journal()->file_bytes(), 3 * 4096u);
        before = fingerprint(*r);
        r->Stop_Server();
    }
    EXPECT_GT(rewrites, 0u);
    auto r = relay_on_folder(4096);
    ASSERT_TRUE(r->Start_Server(0));
    EXPECT_EQ(fingerprint(*r), before);
    r->Stop_Server();
}

// A relay killed while it rewrites its journal leaves the old file whole and the new one
// half written; started again on what is on disk at that moment (the journal's writes are done
// by the time each turn ends), it has the games as they were.
TEST_F(JournalTest, AKillDuringARewriteLeavesTheGamesAsTheyWere) {
    auto r = relay_on_folder(64 * 1024);
    ASSERT_TRUE(r->Start_Server(0));
    std::string big;
    for (int i = 0; i < 200; ++i) big += "+ O" + std::to_string(i) + "\r\nO" + std::to_string(i) +
                                          ".V = " + std::string(100, 'x') + "\r\n";
    std::vector<std::pair<int32_t, std::string>> games;
    for (int g = 0; g < 12; ++g) {
        int32_t index = 0;
        std::string id;
        ASSERT_EQ(r->cmd_NewGame("big " + std::to_string(g), index, id), "");
        ASSERT_EQ(r->cmd_PostData(index, id, big, 1), "");
        games.emplace_back(index, id);
        loop.poll();
    }
    while (r->journal()->rewriting()) loop.poll();
    const size_t before = r->journal()->rewrites();
    int copies = 0;
    for (int k = 0; k < 400 && r->journal()->rewrites() < before + 2; ++k) {
        const auto& [index, id] = games[static_cast<size_t>(k) % games.size()];
        // Large values, so that the log soon outgrows the games again.
        ASSERT_EQ(r->cmd_PostData(index, id,
                                  "O1.V = " + std::to_string(k) + std::string(10000, 'y') + "\r\n",
                                  2 + k),
                  "");
        while (r->journal()->rewriting()) {
            // The moment of the kill: the files as they are.
            const std::string state = fingerprint(*r, 0);
            const std::string copy = folder + "copy" + std::to_string(copies++) + "/";
            fs::create_directories(copy);
            fs::copy(folder + "journal", copy + "journal", fs::copy_options::recursive);
            ASSERT_TRUE(fs::exists(copy + "journal/games.new"));
            relay::RelayProgram program;
            program.JournalFolder = copy;
            // On a loop of its own, so that only the rewrite's steps wait in this one.
            net::EventLoop other;
            relay::Vintor_RS_MainInterface again(other, program);
            ASSERT_TRUE(again.Start_Server(0));
            EXPECT_EQ(fingerprint(again, 0), state) << copies;
            again.Stop_Server();
            fs::remove_all(copy);
            loop.context().poll_one();  // one step of the rewrite, or other work of the turn
        }
    }
    EXPECT_GE(copies, 4);  // several turns of two rewrites
    r->Stop_Server();
}

// The journal of play(), where each record begins, and the fingerprint of its state after each
// write (a command's records, ended by a commit record).
class JournalReader : public JournalTest {
  protected:
    void SetUp() override {
        auto r = relay_on_folder();
        ASSERT_TRUE(r->Start_Server(0));
        play(*r);
        r->Stop_Server();
        bytes = read_bytes(journal_path());
        size_t at = relay::journal::kHeaderBytes;
        boundaries.push_back(at);
        commits.push_back(at);
        while (at < bytes.size()) {
            uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
            const bool commit = length == 1 && bytes[at + relay::journal::kFrameBytes] ==
                                                   static_cast<char>(relay::journal::Kind::commit);
            at += relay::journal::kFrameBytes + length;
            boundaries.push_back(at);
            if (commit) commits.push_back(at);
        }
        ASSERT_EQ(at, bytes.size());
        ASSERT_EQ(commits.back(), bytes.size());
        for (size_t end : commits) {
            Outcome outcome;
            const relay::journal::State s = relay::journal::read(bytes.substr(0, end), outcome);
            ASSERT_EQ(outcome.end, Outcome::End::whole);
            states.push_back(fingerprint(s));
        }
    }
    std::string bytes;
    std::vector<size_t> boundaries;  // where each record begins, and the end
    std::vector<size_t> commits;     // where each write ends (the header's end first)
    std::vector<std::string> states;  // after each of those
    // The last end of a write at or before position.
    size_t last_commit(size_t position) const {
        return static_cast<size_t>(std::upper_bound(commits.begin(), commits.end(), position) -
                                   commits.begin()) - 1;
    }
};

TEST_F(JournalReader, TornRecordAtEveryBytePositionIsDroppedAndWhatCameBeforeKept) {
    ASSERT_GT(commits.size(), 10u);
    for (size_t length = 0; length <= bytes.size(); ++length) {
        Outcome outcome;
        const relay::journal::State s = relay::journal::read(bytes.substr(0, length), outcome);
        // Records of a write that did not end are dropped with it.
        const auto whole = std::find(commits.begin(), commits.end(), length);
        if (length == 0 || whole != commits.end()) {
            ASSERT_EQ(outcome.end, Outcome::End::whole) << length;
        } else {
            ASSERT_EQ(outcome.end, Outcome::End::torn) << length;
        }
        if (length < relay::journal::kHeaderBytes) continue;
        ASSERT_EQ(fingerprint(s), states.at(last_commit(length))) << length;
        ASSERT_EQ(outcome.good_bytes, commits.at(last_commit(length))) << length;
    }
}

TEST_F(JournalReader, BadChecksumEndsTheReadingAtThatRecord) {
    for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
        for (size_t offset : {size_t{0}, size_t{5}, relay::journal::kFrameBytes}) {
            std::string damaged = bytes;
            const size_t at = boundaries[k] + offset;
            if (at >= boundaries[k + 1]) continue;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
            Outcome outcome;
            const relay::journal::State s = relay::journal::read(damaged, outcome);
            const bool last = k + 2 == boundaries.size();
            // A bad length may read as a record that runs past the end: torn as well.
            if (!last && offset != 0) {
                ASSERT_EQ(outcome.end, Outcome::End::damaged) << k;
            } else {
                ASSERT_NE(outcome.end, Outcome::End::whole) << k;
            }
            ASSERT_EQ(outcome.position, boundaries[k]);
            // The write it belongs to goes with it.
            ASSERT_EQ(fingerprint(s), states[last_commit(boundaries[k])]);
        }
    }
}

TEST_F(JournalReader, ADamagedJournalIsLoggedKeptAsideAndTheRelayStartsWithWhatCameBefore) {
    const size_t k = boundaries.size() / 2;
    std::string damaged = bytes;
    damaged[boundaries[k] + relay::journal::kFrameBytes + 1] ^= 0x01;
    write_bytes(journal_path(), damaged);
    auto r = relay_on_folder();
    ASSERT_TRUE(r->Start_Server(0));
    EXPECT_TRUE(logged_with("games: the record at byte " + std::to_string(boundaries[k]) +
                            " fails its checksum"));
    EXPECT_EQ(read_bytes(journal_path() + ".damaged"), damaged);
    r->Stop_Server();
    // Written anew from what was read.
    Outcome outcome;
    const relay::journal::State s = relay::journal::read(read_bytes(journal_path()), outcome);
    EXPECT_EQ(outcome.end, Outcome::End::whole);
    Outcome first;
    EXPECT_EQ(fingerprint(s), fingerprint(relay::journal::read(damaged, first)));
}

TEST_F(JournalReader, ATornJournalStartsWithWhatCameBeforeAndGoesOn) {
    write_bytes(journal_path(), bytes.substr(0, bytes.size() - 3));
    auto r = relay_on_folder();
    ASSERT_TRUE(r->Start_Server(0));
    EXPECT_TRUE(logged_with("is incomplete (cut off by a crash): dropped"));
    int32_t index = 0;
    std::string id;
    ASSERT_EQ(r->cmd_NewGame("after", index, id), "");
    const std::string after = fingerprint(*r);
    r->Stop_Server();
    auto again = relay_on_folder();
    ASSERT_TRUE(again->Start_Server(0));
    EXPECT_EQ(fingerprint(*again), after);
    again->Stop_Server();
}

struct RefusedCase {
    const char* what;
    std::string bytes;
    const char* logged;
};

TEST_F(JournalTest, AJournalOfAnotherVersionOrNoJournalIsRefusedAndLeftAsItIs) {
    std::string other = relay::journal::header();
    other[relay::journal::kMagic.size()] = 2;
    const std::vector<RefusedCase> cases = {
        {"other version", other + "records of another kind", "format version 2 by another program version"},
        {"not a journal", "hello, world\r\n", "is not a journal of this relay"},
    };
    ASSERT_EQ(::mkdir((folder + "journal").c_str(), 0700), 0);
    for (const RefusedCase& c : cases) {
        write_bytes(journal_path(), c.bytes);
        logs.clear();
        auto r = relay_on_folder();
        EXPECT_FALSE(r->Start_Server(0)) << c.what;
        EXPECT_FALSE(r->running()) << c.what;
        EXPECT_TRUE(logged_with(c.logged)) << c.what;
        EXPECT_NE(r->start_failure().find("data.journal 0"), std::string::npos) << c.what;
        EXPECT_EQ(read_bytes(journal_path()), c.bytes) << c.what;
    }
}

TEST_F(JournalTest, AMissingFolderOrAnEmptyFileStartsWithoutGames) {
    for (const char* what : {"missing", "empty"}) {
        if (std::string(what) == "empty") write_bytes(journal_path(), "");
        auto r = relay_on_folder();
        ASSERT_TRUE(r->Start_Server(0)) << what;
        EXPECT_EQ(r->Get_GamesCount(), 0) << what;
        int32_t index = 0;
        std::string id;
        ASSERT_EQ(r->cmd_NewGame("first", index, id), "") << what;
        EXPECT_EQ(index, 1) << what;
        r->Stop_Server();
        fs::remove_all(folder + "journal");
        ASSERT_EQ(::mkdir((folder + "journal").c_str(), 0700), 0);
    }
    Outcome outcome;
    relay::journal::read("", outcome);
    EXPECT_EQ(outcome.end, Outcome::End::whole);
}

// A disk that takes no more (here: the file size limit, which a full disk meets as well): told
// once however often writing fails, the relay goes on from memory, and once the disk takes
// bytes again the journal is written anew from the games.
TEST_F(JournalTest, AFullDiskIsToldOnceAndTheJournalWrittenAgainOnceItCan) {
    auto r = relay_on_folder();
    ASSERT_TRUE(r->Start_Server(0));
    play(*r);
    loop.poll();
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = before;
    full.rlim_cur = 256;  // less than the file and than a snapshot of the games
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(r->cmd_PostData(1, game_id, "BOARD.N = " + std::to_string(i) + "\r\n", 4 + i),
                  "");
        r->UnloadClientsTimer_Timer();  // tries again, and fails again
        loop.poll();
    }
    EXPECT_TRUE(r->journal()->failing());
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("cannot write") != std::string::npos; }),
              1);
    EXPECT_TRUE(logged_with("the relay goes on from memory and writes the journal anew once it can"));
    EXPECT_EQ(r->game(1)->area()->GetObject("BOARD")->GetValue("N", 1, ""), "49");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);
    r->UnloadClientsTimer_Timer();
    while (r->journal()->rewriting()) loop.poll();
    EXPECT_FALSE(r->journal()->failing());
    EXPECT_TRUE(logged_with("games written again"));
    ASSERT_EQ(r->cmd_PostData(1, game_id, "BOARD.N = last\r\n", 100), "");
    const std::string state = fingerprint(*r);
    r->Stop_Server();
    auto again = relay_on_folder();
    ASSERT_TRUE(again->Start_Server(0));
    EXPECT_EQ(fingerprint(*again), state);
    again->Stop_Server();
}

TEST_F(JournalTest, IdentifiersAreStoredOnlyAsDigests) {
    {
        auto r = relay_on_folder();
        ASSERT_TRUE(r->Start_Server(0));
        play(*r);
        r->Stop_Server();
    }
    const std::string bytes = read_bytes(journal_path());
    for (const std::string& id : {game_id, third_id, anna_id, bob_id}) {
        EXPECT_EQ(bytes.find(id), std::string::npos);
        EXPECT_NE(bytes.find(relay::identifier_digest(id)), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(journal_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}


// Every record's checksum is CRC-32C however it is computed (by the processor's instruction when
// it has one): the published check values, a bit-by-bit reference for every length up to a few
// words, and a sum taken in two pieces equal to the sum of the whole.
TEST(JournalChecksum, IsCrc32cOfEveryLengthAndSplit) {
    EXPECT_EQ(relay::journal::crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(relay::journal::crc32c(std::string(32, '\0')), 0x8A9136AAu);
    EXPECT_EQ(relay::journal::crc32c(std::string(32, '\xff')), 0x62A8AB43u);
    EXPECT_EQ(relay::journal::crc32c(""), 0u);
    const auto reference = [](std::string_view bytes) {
        uint32_t crc = ~0u;
        for (char c : bytes) {
            crc ^= static_cast<unsigned char>(c);
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0x82F63B78u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    std::string text;
    for (int i = 0; i < 70; ++i) text += static_cast<char>(i * 37 + 11);
    for (size_t length = 0; length <= text.size(); ++length) {
        const std::string_view whole = std::string_view(text).substr(0, length);
        const uint32_t sum = relay::journal::crc32c(whole);
        ASSERT_EQ(sum, reference(whole)) << length;
        for (size_t cut = 0; cut <= length; ++cut)
            ASSERT_EQ(relay::journal::crc32c(whole.substr(cut),
                                             relay::journal::crc32c(whole.substr(0, cut))),
                      sum)
                << length << " " << cut;
    }
}

}  // namespace
