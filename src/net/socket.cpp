/*
 * Carries one outgoing TCP connection on asio from name lookup to close and turns its completions
 * into the owner's events. Connect creates a fresh Link, and the lookup, the timer, reads and
 * writes each hold that Link by shared pointer. close_link cuts the Link from its socket, so a
 * late completion finds a null owner and stops. Because a handler may close, reconnect or destroy
 * the socket, code that goes on after an event first compares link->owner with this. Nothing here
 * takes a lock, so calls and completions must not overlap. The tail maps platform errors to
 * Windows Sockets numbers and texts.
 */
#include "net/socket.h"

#include "base/event.h"
#include "base/number.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <netdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace net {

namespace {

// Bytes taken from the kernel per read; handed on in pieces of kMaxPiece.
constexpr size_t kReadSize = 16384;

}  // namespace

// One connection attempt: the platform socket, its connect timer and name lookup, and the
// buffers of its reads and writes. Every pending completion holds it, so a completion that
// arrives after the attempt ended (or after the CSocket is gone) still finds valid memory;
// `owner` is null from then on and the completion does nothing.
struct CSocket::Link {
    explicit Link(asio::io_context& io) : socket(io), timer(io), resolver(io) {}
    // Set by Connect and cleared by close_link. It doubles as an identity test: after an event,
    // owner == this means this very attempt is still the current one.
    CSocket* owner = nullptr;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    asio::ip::tcp::resolver resolver;
    std::string host;
    uint16_t port = 0;
    // Opens the way for SendData: until it is set, bytes only gather in out and on_connected
    // starts the first flush.
    bool connected = false;
    // Bytes handed over and not yet taken by the kernel, from out_pos on.
    std::string out;
    // With 10000 bytes in out and 4096 taken, this is 4096 and the next write starts there. It
    // returns to 0 whenever out is emptied or its sent front is cut off.
    size_t out_pos = 0;
    // At most one flush sits in the loop's queue; later SendData calls just add to out and ride
    // along with it.
    bool flush_posted = false;
    // The kernel has refused bytes and a writable wait is pending. That wait's completion resumes
    // the flush, so no other flush is started meanwhile.
    bool waiting_writable = false;
    // Filled by one read at a time. The pieces given to OnDataArrival point into it, so the next
    // read may start only after the last piece was handled.
    std::array<char, kReadSize> in{};
};

CSocket::CSocket(EventLoop& loop) : loop_(loop) {}

// Bytes still unsent get a last offer here too. Completions still pending keep the Link, not this
// object, alive.
CSocket::~CSocket() {
    close_link(true);
}

// The new Link is stored before the first check, so that a failure on any path can be undone
// through Disconnect. An attempt already under way is dropped first without an event; that also
// zeroes LocalPort, so a local port chosen beforehand counts only when no link existed.
void CSocket::Connect(std::string_view host, int32_t port) {
    diag::ProcedureScope scope("CSocket_Connect");
    if (link_) Disconnect();
    cancelled_ = false;
    auto link = std::make_shared<Link>(loop_.context());
    link->owner = this;
    link->host = std::string(host);
    link_ = link;
    SocketHandle = 0;
    RemotePort = 0;
    State = kStateConnecting;

    // Only the low 16 bits count: 65616 becomes port 80, while -1 and 65535 both give 0xFFFF and
    // are refused.
    uint32_t low = static_cast<uint32_t>(port) & 0xFFFFu;
    if (low == 0xFFFFu) return connect_failed(1, "bad port");
    link->port = static_cast<uint16_t>(low);

    // The time-out covers the name lookup too: a lookup that hangs must not leave the owner
    // waiting without an answer.
    if (TimeOut != 0) {
        link->timer.expires_after(std::chrono::milliseconds(TimeOut));
        // The timer is not stopped when the connection succeeds; on_timeout tells by State whether
        // it still matters.
        link->timer.async_wait([link](const std::error_code& ec) {
            if (ec || !link->owner) return;
            link->owner->on_timeout(link);
        });
    }

    // A host whose address is known at once skips the resolver, so failures 3 to 6 are then raised
    // while the caller is still inside Connect.
    if (auto ip = SocketModule::KnownHostAddress(link->host)) return continue_connect(link, *ip);
    SocketModule::ResolveHost(link->resolver, link->host, [link](std::optional<IPv4> ip) {
        // The attempt may have been closed while the lookup ran, so the owner is read again before
        // it is used.
        CSocket* self = link->owner;
        if (!self) return;
        if (!ip) return self->connect_failed(2, "host not found");
        self->continue_connect(link, *ip);
    });
}

// Runs either inside Connect or from the lookup's completion. Each failing step returns through
// connect_failed, which closes the half-prepared socket.
void CSocket::continue_connect(const std::shared_ptr<Link>& link, IPv4 ip) {
    std::error_code ec;
    link->socket.open(asio::ip::tcp::v4(), ec);
    if (ec) return connect_failed(3, "no sockethandle");
    SocketHandle = link->socket.native_handle();
    // Zero or less leaves the choice of local port to the system. A positive value is cut to 16
    // bits: 70000 binds port 4464, and 131071 is refused because its low bits are 0xFFFF.
    if (LocalPort > 0) {
        if ((static_cast<uint32_t>(LocalPort) & 0xFFFFu) == 0xFFFFu) {
            return connect_failed(4, "invalid socket");
        }
        link->socket.bind(
            asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(LocalPort)),
            ec);
        if (ec) return connect_failed(5, "error on binding");
    }
    // flush and close_link write with plain write_some calls; without this mode a full send buffer
    // would stall the whole loop instead of returning would_block.
    link->socket.non_blocking(true, ec);
    if (ec) return connect_failed(6, "error on WSAAsyncSelect");
    link->socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4(ip), link->port),
                               [link](const std::error_code& ec) {
                                   if (link->owner) link->owner->on_connected(link, ec);
                               });
    ConnectHost = link->host;
}

// Closes before raising the event, so the handler sees State closed and can call Connect right
// away without its new attempt being torn down afterwards. error_notice works in the other order.
void CSocket::connect_failed(int32_t number, const char* text) {
    Disconnect();
    if (cancelled_ || !OnError) return;
    std::string description = text;
    base::raise_profiled_event("Event CSocket_Error", OnError, number, description);
}

// Fills in the peer and local fields and State before OnConnect, so the handler can read them.
// Reading starts only after that handler has returned and the link is still current.
void CSocket::on_connected(const std::shared_ptr<Link>& link, const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return error_notice(link, SocketModule::PlatformErrorText(ec));
    if (RemotePort != 0) return;  // already reported
    std::error_code ignored;
    asio::ip::tcp::endpoint remote = link->socket.remote_endpoint(ignored);
    asio::ip::tcp::endpoint local = link->socket.local_endpoint(ignored);
    RemoteHost = remote.address().to_string();
    RemotePort = remote.port();
    LocalPort = local.port();
    State = kStateConnected;
    // Set before the event, so that SendData called from inside OnConnect already schedules its
    // flush.
    link->connected = true;
    if (!cancelled_ && OnConnect) base::raise_profiled_event("Event CSocket_Connect", OnConnect);
    // This reads only the Link, which the completion keeps alive. No member may be touched before
    // it, as the handler may have destroyed the object.
    if (link->owner != this) return;  // the handler closed, reconnected or destroyed the socket

    // Covers bytes handed over while connecting. If the handler sent something too, a flush is
    // already posted and this call changes nothing.
    if (!link->out.empty()) schedule_flush(link);
    // The platform's first writable notice follows the connect notice.
    asio::post(link->socket.get_executor(), [link] {
        // The notice runs in a later turn of the loop, so the socket may have been closed since;
        // owner is checked afresh.
        CSocket* self = link->owner;
        if (!self || self->cancelled_ || !self->OnSendComplete) return;
        base::raise_profiled_event("Event CSocket_SendComplete", self->OnSendComplete);
    });
    start_read(link);
}

void CSocket::on_timeout(const std::shared_ptr<Link>& link) {
    // The owner was checked by the timer's completion, so State belongs to this attempt. Once
    // connected, an expiring timer falls through here without effect.
    if (State == kStateConnecting) error_notice(link, "Timeout");
}

// Only one read is outstanding at any time: on_connected starts the first, and on_read asks for
// another after delivering everything.
void CSocket::start_read(const std::shared_ptr<Link>& link) {
    link->socket.async_read_some(asio::buffer(link->in),
                                 [link](const std::error_code& ec, size_t n) {
                                     if (link->owner) link->owner->on_read(link, ec, n);
                                 });
}

void CSocket::on_read(const std::shared_ptr<Link>& link, const std::error_code& ec, size_t n) {
    // A cancelled read comes from closing the socket, which needs no report.
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::eof) {
        // The event comes before Disconnect, so OnClosed still sees State connected and the peer's
        // fields.
        if (!cancelled_ && OnClosed) base::raise_profiled_event("Event CSocket_Closed", OnClosed);
        if (link->owner == this) Disconnect();
        return;
    }
    if (ec) return error_notice(link, SocketModule::PlatformErrorText(ec));
    // A full read of 16384 bytes goes out as eight pieces of 2000 and one of 384. Cuts fall by
    // size alone, so a message may be split across events.
    for (size_t off = 0; off < n; off += kMaxPiece) {
        std::string_view piece(link->in.data() + off, std::min(kMaxPiece, n - off));
        if (!cancelled_ && OnDataArrival) {
            base::raise_profiled_event("Event CSocket_DataArrival", OnDataArrival, piece,
                                       RemoteHost);
            // The handler may have closed, reconnected or destroyed the socket.
            if (link->owner != this) return;
        }
    }
    start_read(link);
}

// Reports failures of the attempt or of the open connection with number 0, leaving the text to
// tell them apart; numbers 1 to 6 come from connect_failed. State is tested before the event
// because the handler may change it.
void CSocket::error_notice(const std::shared_ptr<Link>& link, const std::string& text) {
    // A name whose connection fails is looked up afresh next time.
    if (State == kStateConnecting) ADomainCache::instance().RemoveBadDomain(link->host);
    if (!cancelled_ && OnError) base::raise_profiled_event("Event CSocket_Error", OnError, 0, text);
    // Unless the handler already closed it or started a new connection.
    if (link->owner == this) Disconnect();
}

void CSocket::SendData(std::string_view data) {
    diag::ProcedureScope scope("CSocket_SendData");
    // Without an attempt under way the bytes are dropped without an event.
    if (!link_) return;
    if (diag::g_hooks_active) {
        // Logs the last index, not the length: 5 bytes give 4 and an empty piece gives -1, which
        // is why the empty check comes after it.
        diag::WriteProcessInfo("UBound(TheMsg)=" +
                               base::write_int(static_cast<long long>(data.size()) - 1));
    }
    if (data.empty()) return;
    link_->out.append(data);
    if (link_->connected) schedule_flush(link_);
}

// Pieces handed over during one handler leave together, after it returns, in as few system
// calls as the kernel allows.
void CSocket::schedule_flush(const std::shared_ptr<Link>& link) {
    if (link->flush_posted || link->waiting_writable) return;
    link->flush_posted = true;
    asio::post(link->socket.get_executor(), [link] {
        // Cleared before flushing, so that bytes added later can post a new flush.
        link->flush_posted = false;
        if (link->owner) link->owner->flush(link);
    });
}

// Writes until out is empty, the kernel refuses, or the connection breaks. One write may take only
// part, hence the loop.
void CSocket::flush(const std::shared_ptr<Link>& link) {
    bool info = diag::g_hooks_active;
    while (link->out_pos < link->out.size()) {
        if (info) diag::WriteProcessInfo("p&=" + base::write_int(link->out_pos));
        std::error_code ec;
        size_t n = link->socket.write_some(
            asio::buffer(link->out.data() + link->out_pos, link->out.size() - link->out_pos), ec);
        if (ec) {
            if (info) {
                diag::WriteProcessInfo("l&=-1");
                diag::WriteProcessInfo("ERROR (response of api was -1)");
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                // Keep the rest until the kernel can take more.
                if (link->out_pos > 0) {
                    // Of 10000 bytes with 4096 taken, the 5904 left move to the front, so that
                    // appended data does not pile up behind bytes already sent.
                    link->out.erase(0, link->out_pos);
                    link->out_pos = 0;
                }
                link->waiting_writable = true;
                link->socket.async_wait(asio::ip::tcp::socket::wait_write,
                                        [link](const std::error_code& ec) {
                                            // Reset before flush, which may be refused again and
                                            // start another wait.
                                            link->waiting_writable = false;
                                            CSocket* self = link->owner;
                                            if (ec || !self) return;
                                            self->flush(link);
                                            // After a second refusal the new wait owns the notice,
                                            // so OnSendComplete is held back until the rest has
                                            // been taken.
                                            if (link->owner != self || link->waiting_writable)
                                                return;
                                            // The send buffer has drained.
                                            if (!self->cancelled_ && self->OnSendComplete) {
                                                base::raise_profiled_event(
                                                    "Event CSocket_SendComplete",
                                                    self->OnSendComplete);
                                            }
                                        });
                return;
            }
            // A broken connection: what is left cannot arrive; the read side reports the break.
            link->out.clear();
            link->out_pos = 0;
            return;
        }
        if (info) diag::WriteProcessInfo("l&=" + base::write_int(static_cast<long long>(n)));
        link->out_pos += n;
    }
    link->out.clear();
    link->out_pos = 0;
}

// RemoteHost and RemotePort keep their last values, so the owner can still see who the peer was;
// Connect resets only RemotePort. Calling it with no link is harmless and still sets State and
// LocalPort.
void CSocket::Disconnect() {
    diag::ProcedureScope scope("CSocket_Disconnect");
    State = kStateClosed;
    LocalPort = 0;
    close_link(true);
}

void CSocket::Cancel() {
    // The flag stays set until the next Connect clears it, and the event sites test it before
    // raising.
    Disconnect();
    cancelled_ = true;
}

// Moving link_ out first makes a repeated call do nothing, and the local pointer keeps the Link
// alive to the end. The owner is cleared before anything is cancelled, so the completions this
// sets off find no one to call.
void CSocket::close_link(bool last_send) {
    if (!link_) return;
    std::shared_ptr<Link> link = std::move(link_);
    link->owner = nullptr;
    std::error_code ec;
    // Skipped while a writable wait is pending, since the kernel has already refused these bytes.
    // It is a single non-blocking try; what it does not take is lost with the link.
    if (last_send && link->connected && !link->waiting_writable &&
        link->out_pos < link->out.size()) {
        link->socket.write_some(
            asio::buffer(link->out.data() + link->out_pos, link->out.size() - link->out_pos), ec);
    }
    link->timer.cancel();
    link->resolver.cancel();
    link->socket.close(ec);
    SocketHandle = 0;
}

namespace SocketModule {

// The views point at string literals and stay valid for good. PlatformErrorText relies on the
// empty result for unknown numbers, 0 included.
std::string_view SocketErrorText(int32_t number) {
    switch (number) {
        case 10004:
            return "Interrupted system call.";
        case 10009:
            return "Bad file number.";
        case 10013:
            return "Permission Denied.";
        case 10014:
            return "Bad Address.";
        case 10022:
            return "Invalid Argument.";
        case 10024:
            return "Too many open files.";
        case 10035:
            return "Operation would block.";
        case 10036:
            return "Operation now in progress.";
        case 10037:
            return "Operation already in progress.";
        case 10038:
            return "Socket operation on nonsocket.";
        case 10039:
            return "Destination address required.";
        case 10040:
            return "Message too long.";
        case 10041:
            return "Protocol wrong type for socket.";
        case 10042:
            return "Protocol not available.";
        case 10043:
            return "Protocol not supported.";
        case 10044:
            return "Socket type not supported.";
        case 10045:
            return "Operation not supported on socket.";
        case 10046:
            return "Protocol family not supported.";
        case 10047:
            return "Address family not supported by protocol family.";
        case 10048:
            return "Address already in use.";
        case 10049:
            return "Can't assign requested address.";
        case 10050:
            return "Network is down.";
        case 10051:
            return "Network is unreachable.";
        case 10052:
            return "Network dropped connection.";
        case 10053:
            return "Software caused connection abort.";
        case 10054:
            return "Connection reset by peer.";
        case 10055:
            return "No buffer space available.";
        case 10056:
            return "Socket is already connected.";
        case 10057:
            return "Socket is not connected.";
        case 10058:
            return "Can't send after socket shutdown.";
        case 10059:
            return "Too many references: can't splice.";
        case 10060:
            return "Connection timed out.";
        case 10061:
            return "Connection refused.";
        case 10062:
            return "Too many levels of symbolic links.";
        case 10063:
            return "File name too long.";
        case 10064:
            return "Host is down.";
        case 10065:
            return "No route to host.";
        case 10066:
            return "Directory not empty.";
        case 10067:
            return "Too many processes.";
        case 10068:
            return "Too many users.";
        case 10069:
            return "Disk quota exceeded.";
        case 10070:
            return "Stale NFS file handle.";
        case 10071:
            return "Too many levels of remote in path.";
        case 10091:
            return "Network subsystem is unusable.";
        case 10092:
            return "Winsock DLL cannot support this application.";
        case 10093:
            return "Winsock not Initized.";
        case 10101:
            return "Disconnect.";
        case 11001:
            return "Host not found.";
        case 11002:
            return "Nonauthoritative host not found.";
        case 11003:
            return "Nonrecoverable error.";
        case 11004:
            return "Valid name, no data record of requested type.";
        default:
            return {};
    }
}

namespace {

// Linux errno values onto the Windows Sockets numbers of the same meaning.
int32_t from_errno(int value) {
    switch (value) {
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
            return 10024;
        // EAGAIN has the same value on Linux, so this case covers both; a separate label for it
        // would not compile.
        case EWOULDBLOCK:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
            return 10054;
        case EPIPE:
            return 10054;  // writing after the peer reset the connection
        case ENOBUFS:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETOOMANYREFS:
            return 10059;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case ENOTEMPTY:
            return 10066;
        case EUSERS:
            return 10068;
        case EDQUOT:
            return 10069;
        case ESTALE:
            return 10070;
        case EREMOTE:
            return 10071;
        default:
            return 0;
    }
}

}  // namespace

// The category is settled before the value, because the same small numbers mean different things:
// 1 is EPERM as an errno but HOST_NOT_FOUND from the netdb functions.
int32_t PlatformErrorNumber(const std::error_code& ec) {
    if (!ec) return 0;
    const std::error_category& cat = ec.category();
    // An errno can arrive under asio's system category or either standard one, so all three lead
    // to the same table.
    if (cat == asio::error::get_system_category() || cat == std::system_category() ||
        cat == std::generic_category()) {
        return from_errno(ec.value());
    }
    if (cat == asio::error::get_netdb_category()) {
        switch (ec.value()) {
            case HOST_NOT_FOUND:
                return 11001;
            case TRY_AGAIN:
                return 11002;
            case NO_RECOVERY:
                return 11003;
            case NO_DATA:
                return 11004;
            default:
                return 0;
        }
    }
    if (cat == asio::error::get_addrinfo_category()) {
        switch (ec.value()) {
            case EAI_NONAME:
                return 11001;
            case EAI_AGAIN:
                return 11002;
            case EAI_FAIL:
                return 11003;
#ifdef EAI_NODATA
            // A GNU extension that the headers do not define in every mode, hence the guard.
            case EAI_NODATA:
                return 11004;
#endif
            default:
                return 0;
        }
    }
    // End of stream is asio's own condition, not an errno, so none of the tables above can match
    // it.
    if (ec == asio::error::eof) return 10101;
    return 0;
}

// A refused connection goes from ECONNREFUSED to 10061 to "Connection refused."; an errno outside
// the table, such as ENOENT, gives 0, finds no text and falls back to the platform's message.
std::string PlatformErrorText(const std::error_code& ec) {
    std::string_view text = SocketErrorText(PlatformErrorNumber(ec));
    if (!text.empty()) return std::string(text);
    return ec.message();
}

}  // namespace SocketModule

}  // namespace net
