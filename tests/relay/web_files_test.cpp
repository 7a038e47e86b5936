// The web folder over real loopback sockets: its files with their content types, and nothing
// else of the disk for any path (escapes with "..", encoded or not, hidden names, links that
// lead out of the folder); without a folder /web/ is no page, as before.
#include "relay/web_files.h"

#include "relay/loopback_client.h"
#include "relay/registry.h"
#include "shell/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using relay_test::Client;
using relay_test::header_of;
using testing_support::TempFolder;

// GoogleTest makes a new fixture object for each test, so log lines gathered in one test are not
// seen by another. The member relay shares its name with the namespace, which still works because
// C++ considers only namespaces and types before "::".
class WebFolder : public ::testing::Test {
  protected:
    WebFolder() {
        // root/secret.txt lies beside the served folder root/web.
        std::filesystem::create_directories(root / "web/games/chat");
        std::filesystem::create_directories(root / "outside");
        // The contents "secret" and "outside" double as markers: the test of refused paths
        // searches each answer for these two words.
        root.write("secret.txt", "secret");
        root.write("outside/page.html", "outside");
        root.write("web/index.html", "<p>playground</p>");
        root.write("web/vintor.js", "export const x = 1;");
        root.write("web/style.css", "p{}");
        root.write("web/games/chat/index.html", "<p>chat</p>");
        // The space in the name makes the file reachable only if the server decodes %20 in the
        // target.
        root.write("web/a b.txt", "spaced");
        root.write("web/.hidden", "hidden");
        root.write("web/data.bin", "bin");
        // The links differ in where they lead: same.js stays under web and has to be served, while
        // leak.txt and out leave it and have to answer 404.
        std::filesystem::create_symlink(root / "web/vintor.js", root / "web/same.js");
        std::filesystem::create_symlink(root / "secret.txt", root / "web/leak.txt");
        std::filesystem::create_directory_symlink(root / "outside", root / "web/out");
        relay::RelayProgram program;
        program.WebFolder = root / "web";
        relay = std::make_unique<relay::Vintor_RS_MainInterface>(loop, program);
        relay->OnLogMessage = [this](const std::string& line) { logs.push_back(line); };
        // Port 0 lets the system pick a free port, so the real one can be read only after the
        // start.
        EXPECT_TRUE(relay->Start_Server(0));
        port = relay->Get_ServerPort();
    }
    // The server stops before any member is destroyed, while logs, which the log callback writes
    // to, still exists. After that the reverse order of declaration destroys relay before the loop
    // it was given.
    ~WebFolder() override { relay->Stop_Server(); }

    // Opens a new connection for each call, on the same event loop as the relay, and returns the
    // whole answer, status line and headers included.
    std::string get(const std::string& target, const std::string& method = "GET") {
        Client c(loop, port);
        EXPECT_TRUE(c.connected());
        c.send(method, target);
        return c.answer();
    }
    // Expects an answer with a blank line after its headers; the 4 skips the "\r\n\r\n" itself.
    static std::string body_of(const std::string& answer) {
        return answer.substr(answer.find("\r\n\r\n") + 4);
    }

    TempFolder root;
    net::EventLoop loop;
    std::unique_ptr<relay::Vintor_RS_MainInterface> relay;
    int port = 0;
    std::vector<std::string> logs;
};

TEST_F(WebFolder, FilesWithTheirContentTypes) {
    struct Case {
        const char* target;
        const char* type;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"/web/", "text/html; charset=utf-8", "<p>playground</p>"},
        {"/web/index.html", "text/html; charset=utf-8", "<p>playground</p>"},
        {"/web/index.html?game=1#top", "text/html; charset=utf-8", "<p>playground</p>"},
        {"/web/vintor.js", "text/javascript; charset=utf-8", "export const x = 1;"},
        {"/web/style.css", "text/css; charset=utf-8", "p{}"},
        {"/web/games/chat/", "text/html; charset=utf-8", "<p>chat</p>"},
        {"/web/a%20b.txt", "text/plain; charset=utf-8", "spaced"},
        {"/web/data.bin", "application/octet-stream", "bin"},
        // A link inside the folder to a file inside it.
        {"/web/same.js", "text/javascript; charset=utf-8", "export const x = 1;"},
    };
    for (const Case& c : cases) {
        const std::string answer = get(c.target);
        // rfind with position 0 can match only at the start, so this tests the prefix without
        // searching the body.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target << answer;
        EXPECT_EQ(header_of(answer, "Content-Type"), c.type) << c.target;
        EXPECT_EQ(header_of(answer, "X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_EQ(body_of(answer), c.body) << c.target;
    }
}

TEST_F(WebFolder, NothingOutsideTheFolderNorHidden) {
    // Paths are refused rather than tidied up: "/web/./index.html" and the doubled slash would
    // still name files inside the folder, yet they get 404. A subfolder without its final slash
    // and a file with one are refused as well.
    for (const char* target :
         {"/web/../secret.txt", "/web/%2e%2e/secret.txt", "/web/%2E%2E%2Fsecret.txt",
          "/web/games/../../secret.txt", "/web/games/..%2f..%2fsecret.txt", "/web/leak.txt",
          "/web/out/page.html", "/web/.hidden", "/web/%2ehidden", "/web/games//chat/index.html",
          "/web/./index.html", "/web/missing.html", "/web/games", "/web/games/chat/index.html/",
          "/web/..\\secret.txt", "/web/%00index.html", "/web//etc/passwd",
          "/web/%2fetc%2fpasswd"}) {
        const std::string answer = get(target);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << target << answer;
        // Many of these targets contain the word themselves, so this also fails if the 404 page
        // echoes the requested path.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << target;
        EXPECT_EQ(answer.find("outside"), std::string::npos) << target;
    }
    // A malformed escape is a bad request, unlike %00, which decodes but names no page and gets
    // 404.
    EXPECT_EQ(get("/web/%zz").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    const std::string post = get("/web/index.html", "POST");
    EXPECT_EQ(post.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << post;
    EXPECT_EQ(header_of(post, "Allow"), "GET");
}

TEST_F(WebFolder, FolderWithoutSlashIsSentOnAndThePagesStay) {
    const std::string answer = get("/web");
    EXPECT_EQ(answer.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << answer;
    EXPECT_EQ(header_of(answer, "Location"), "/web/");
    // The protocol's pages are answered as ever, on the same kept connection too.
    Client c(loop, port);
    // Both requests go over one connection, so a file answer must leave it usable for a protocol
    // page.
    c.send("GET", "/web/index.html");
    EXPECT_EQ(body_of(c.answer()), "<p>playground</p>");
    c.send("GET", "/gamelist", {"ResponseContentType: list"});
    EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(get("/").rfind("HTTP/1.1 200 bad command\r\n", 0), 0u);
    // Sharing the first letters with /web is not enough: this target gets the protocol's own
    // answer, not the folder's 404.
    EXPECT_EQ(get("/webx").rfind("HTTP/1.1 200 bad command\r\n", 0), 0u);
}

TEST_F(WebFolder, LargerThanTheBoundIsNotSentAndLogged) {
    // One byte over the bound is the smallest size that must be refused.
    root.write("web/big.txt", std::string(relay::kMaxWebFileBytes + 1, 'x'));
    EXPECT_EQ(get("/web/big.txt").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    // Exactly one line also shows that neither the start nor anything else in this request logged.
    // ASSERT is needed because logs[0] is read next.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("big.txt"), std::string::npos) << logs[0];
}

// Does not use the fixture, since that always sets a folder. The target then gets the same "bad
// command" answer as an unknown page, not a 404.
TEST(WebFolderOff, WebIsNoPageWithoutAFolder) {
    net::EventLoop loop;
    relay::Vintor_RS_MainInterface relay(loop);
    ASSERT_TRUE(relay.Start_Server(0));
    Client c(loop, relay.Get_ServerPort());
    c.send("GET", "/web/index.html");
    EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 bad command\r\n", 0), 0u);
    relay.Stop_Server();
}

}  // namespace
