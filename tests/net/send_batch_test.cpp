#include "net/send_batch.h"

#include "net/listener.h"
#include "net/loopback_client.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using net::CSocket_Server;
using net::SendBatch;
using testing_net::LoopbackClient;
using testing_net::run_until;

struct Batch : ::testing::Test {
    net::EventLoop loop;
    CSocket_Server server{loop};
    std::vector<int32_t> accepted;
    std::map<int32_t, int> send_complete;
    std::vector<std::unique_ptr<LoopbackClient>> readers;

    void SetUp() override {
        loop.batch_sends(true);
        if (loop.send_batch() == nullptr) GTEST_SKIP() << "the kernel offers no io_uring here";
        server.OnNewClient = [this](int32_t i) { accepted.push_back(i); };
        server.OnSendComplete = [this](int32_t i) { ++send_complete[i]; };
        ASSERT_TRUE(server.Listen(0));
    }

    // Connects n readers (receive buffer in bytes, 0: the system's) and returns their slots.
    std::vector<int32_t> connect(size_t n, int receive_buffer = 0) {
        const size_t before = accepted.size();
        for (size_t i = 0; i < n; ++i) {
            readers.push_back(std::make_unique<LoopbackClient>(
                static_cast<uint16_t>(server.GetPort(0)), false, receive_buffer));
            EXPECT_TRUE(readers.back()->connected());
        }
        EXPECT_TRUE(run_until(loop, [&] { return accepted.size() == before + n; }));
        return {accepted.begin() + static_cast<std::ptrdiff_t>(before), accepted.end()};
    }

    // Leaves the socket of the server's end of the one connection open to reader k without room
    // while nothing of ours is unsent: the descriptor is found by its peer, its send buffer made
    // small and filled with plain sends. Returns what was written.
    std::string fill(size_t k) {
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        EXPECT_EQ(::getsockname(readers[k]->fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
        for (int fd = 3; fd < 4096; ++fd) {
            sockaddr_in peer{};
            len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
                peer.sin_port != mine.sin_port || fd == readers[k]->fd())
                continue;
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            std::string written;
            const std::string chunk(1024, 'f');
            for (;;) {
                const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n <= 0) break;
                written.append(chunk, 0, static_cast<size_t>(n));
            }
            return written;
        }
        ADD_FAILURE() << "no descriptor has the reader as its peer";
        return {};
    }

    // Runs the loop until reader k has received `want` bytes (or more).
    bool receive(size_t k, size_t want, int limit_ms = 5000) {
        return run_until(
            loop,
            [&] {
                readers[k]->read_available();
                return readers[k]->received().size() >= want;
            },
            limit_ms);
    }
};

TEST_F(Batch, APassOfManyStreamsIsSubmittedTogetherAndEachGetsItsOwnBytes) {
    // More streams than a ring's worth, half of them sharing one text and half with a text of
    // their own of the same length (the batch copies a run of equal pieces once, and must never
    // take one stream's bytes for another's): every stream gets exactly its bytes, and no
    // SendComplete follows, as for a piece the socket took at once.
    constexpr size_t kStreams = SendBatch::kRingEntries + 44;
    const std::vector<int32_t> slots = connect(kStreams);
    ASSERT_EQ(slots.size(), kStreams);
    auto text = [](size_t k) {
        return k % 2 == 0 ? std::string("BOARD.Vk = s\r\n") : "BOARD.V" + std::to_string(k % 10) +
                                                                 " = s\r\n";
    };
    {
        SendBatch::Scope pass(loop);
        for (size_t k = 0; k < kStreams; ++k) {
            EXPECT_TRUE(server.SendNow(slots[k], text(k)));
            // Held back (or, past a ring's worth, submitted): never lost from the count.
            EXPECT_LE(server.unsent_bytes(slots[k]), text(k).size());
        }
        EXPECT_EQ(server.unsent_bytes(slots.back()), text(kStreams - 1).size());
        EXPECT_GT(loop.send_batch()->queued(), 0u);
    }
    EXPECT_EQ(loop.send_batch()->queued(), 0u);
    for (size_t k = 0; k < kStreams; ++k) {
        EXPECT_EQ(server.unsent_bytes(slots[k]), 0u) << k;
        ASSERT_TRUE(receive(k, text(k).size())) << k;
        EXPECT_EQ(readers[k]->received(), text(k)) << k;
    }
    testing_net::run_for(loop, 20);
    EXPECT_TRUE(send_complete.empty());
}

TEST_F(Batch, WhatFollowsABatchedPieceKeepsItsPlaceAndWhatTheSocketRefusesFollowsLater) {
    // Each case: what is handed over inside one pass, and what the stream must read in the end,
    // in that order. With `full`, the socket has no room for most of the batched piece: its
    // rest waits for room, SendComplete comes once all of it has gone, and what was handed
    // over behind it follows it.
    struct Case {
        const char* name;
        bool full;
        bool data_after;
        bool now_after;
    };
    const Case cases[] = {
        {"room, then SendData and SendNow", false, true, true},
        {"room, nothing after", false, false, false},
        {"full, then SendNow", true, false, true},
        {"full, then SendData", true, true, false},
        {"full, nothing after", true, false, false},
    };
    size_t k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t slot = connect(1, 4096).front();
        std::string want = c.full ? fill(k) : std::string();
        const int completes = send_complete[slot];
        const std::string first(c.full ? SendBatch::kMostPieceBytes : 10, 'p');
        {
            SendBatch::Scope pass(loop);
            EXPECT_TRUE(server.SendNow(slot, first));
            EXPECT_EQ(server.unsent_bytes(slot), first.size());
            want += first;
            if (c.data_after) {
                server.SendData(slot, "data;");
                want += "data;";
            }
            if (c.now_after) {
                EXPECT_FALSE(server.SendNow(slot, "now;"));
                want += "now;";
            }
        }
        const bool after = c.data_after || c.now_after;
        if (c.full) {
            // Nothing of it found room.
            EXPECT_GE(server.unsent_bytes(slot), first.size());
        } else if (!after) {
            EXPECT_EQ(server.unsent_bytes(slot), 0u);
        }
        ASSERT_TRUE(receive(k, want.size(), 20000));
        EXPECT_TRUE(readers[k]->received() == want) << readers[k]->received().size();
        ASSERT_TRUE(run_until(loop, [&] { return server.unsent_bytes(slot) == 0; }));
        testing_net::run_for(loop, 10);
        // One SendComplete when anything waited (the refused rest, or what followed), none
        // when the socket took the piece at once.
        EXPECT_EQ(send_complete[slot] - completes, c.full || after ? 1 : 0);
        ++k;
    }
}

TEST_F(Batch, AStreamClosedWhileItsPieceWaitsStillGetsThePiece) {
    // A stream closed from this side inside the pass (a user leaving): what the pass handed it
    // goes before the end, as it would without the batch, and nothing is sent after.
    const std::vector<int32_t> slots = connect(2);
    {
        SendBatch::Scope pass(loop);
        EXPECT_TRUE(server.SendNow(slots[0], "last words\r\n"));
        EXPECT_TRUE(server.SendNow(slots[1], "for the other\r\n"));
        server.Disconnect(slots[0]);
    }
    ASSERT_TRUE(run_until(loop, [&] {
        readers[0]->read_available();
        return readers[0]->closed();
    }));
    EXPECT_EQ(readers[0]->received(), "last words\r\n");
    ASSERT_TRUE(receive(1, 15));
    EXPECT_EQ(readers[1]->received(), "for the other\r\n");
}

TEST_F(Batch, WithoutAScopeOrWithBatchingOffEverySendGoesAtOnce) {
    const int32_t slot = connect(1).front();
    EXPECT_TRUE(server.SendNow(slot, "plain;"));
    EXPECT_EQ(server.unsent_bytes(slot), 0u);
    loop.batch_sends(false);
    EXPECT_EQ(loop.send_batch(), nullptr);
    {
        SendBatch::Scope pass(loop);
        EXPECT_TRUE(server.SendNow(slot, "off;"));
        EXPECT_EQ(server.unsent_bytes(slot), 0u);
    }
    ASSERT_TRUE(receive(0, 10));
    EXPECT_EQ(readers[0]->received(), "plain;off;");
}

}  // namespace
