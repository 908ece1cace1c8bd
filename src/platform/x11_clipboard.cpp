#include "platform/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/secure_wipe.h"
#include "platform/thread_name.h"
#include "platform/wake_event.h"
#include "platform/x11_xcb.h"

namespace orvo::platform::clipboard {
namespace {

using x11::ConnectionPtr;
using x11::Reply;
using x11::SigpipeBlock;
using Clock = std::chrono::steady_clock;

// A requestor that stops taking the pieces of a large answer is given up after this long, so
// that a vanished program cannot keep a transfer (and its copy of the content) alive.
constexpr auto kTransferStallLimit = std::chrono::seconds(10);
// Bounds what a read accepts from another program, well above anything a viewer may receive,
// so that a holder offering endless data cannot exhaust the host's memory.
constexpr std::size_t kMostReadBytes = 64u << 20;
// Room for the ChangeProperty request's own fields within the server's request size.
constexpr std::size_t kRequestHeaderBytes = 64;
// libxcb copies every request that fits into one output buffer of this size in its connection
// (XCB_QUEUE_BUFFER_SIZE, private to the library), sends it from there and leaves the bytes in
// place until later requests overwrite them; the buffer goes back to the heap unwiped.
constexpr std::size_t kXcbOutputBufferBytes = 16384;
constexpr std::size_t kChangePropertyHeaderBytes = 24;

// ---------------------------------------------------------------------------------------------
// Resources

class Window {
 public:
  Window(xcb_connection_t* connection, xcb_window_t id) : connection_(connection), id_(id) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { xcb_destroy_window(connection_, id_); }
  xcb_window_t id() const { return id_; }

 private:
  xcb_connection_t* connection_;
  xcb_window_t id_;
};

// ---------------------------------------------------------------------------------------------
// Atoms

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;
  xcb_atom_t image_png = XCB_NONE;
  // Where the host has answers put on its own window.
  xcb_atom_t transfer_property = XCB_NONE;
};

std::optional<Atoms> intern_atoms(xcb_connection_t* connection) {
  Atoms atoms;
  const std::array<std::pair<std::string_view, xcb_atom_t*>, 9> wanted{{
      {"CLIPBOARD", &atoms.clipboard},
      {"TARGETS", &atoms.targets},
      {"TIMESTAMP", &atoms.timestamp},
      {"INCR", &atoms.incr},
      {"UTF8_STRING", &atoms.utf8_string},
      {"TEXT", &atoms.text},
      {"text/plain;charset=utf-8", &atoms.text_plain_utf8},
      {"image/png", &atoms.image_png},
      {"ORVO_CLIPBOARD_TRANSFER", &atoms.transfer_property},
  }};
  std::array<xcb_intern_atom_cookie_t, wanted.size()> cookies;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(wanted[i].first.size()),
                                 wanted[i].first.data());
  }
  bool complete = true;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    if (reply) *wanted[i].second = reply->atom;
    complete = complete && reply != nullptr;
  }
  if (!complete) return std::nullopt;
  return atoms;
}

// ---------------------------------------------------------------------------------------------
// Connection and window set-up, shared by the holder and the reader

struct Session {
  ConnectionPtr connection;
  std::unique_ptr<Window> window;
  Atoms atoms;
};

std::expected<Session, std::string> open_session(const std::string& display) {
  const char* name = display.empty() ? nullptr : display.c_str();
  int screen_number = 0;
  ConnectionPtr connection(xcb_connect(name, &screen_number));
  if (xcb_connection_has_error(connection.get()) != 0) {
    return std::unexpected("cannot connect to the X display \"" +
                           (display.empty() ? std::string("$DISPLAY") : display) + "\"");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  if (screens.rem == 0) return std::unexpected(std::string("the X display has no such screen"));
  std::optional<Atoms> atoms = intern_atoms(connection.get());
  if (!atoms) return std::unexpected(std::string("cannot intern the clipboard atoms"));

  // Unmapped and input-only: it exists only to own the selection and receive properties.
  const xcb_window_t id = xcb_generate_id(connection.get());
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection.get(), XCB_COPY_FROM_PARENT, id, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  auto window = std::make_unique<Window>(connection.get(), id);
  return Session{std::move(connection), std::move(window), *atoms};
}

enum class WaitResult { ready, woken, timed_out, broken };

// Waits until the connection has something to read, `wake` (when given) is signalled, or the
// deadline passes.
WaitResult wait_for_connection(xcb_connection_t* connection, const WakeEvent* wake,
                               Clock::time_point deadline) {
  std::array<pollfd, 2> fds{
      {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}}};
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return WaitResult::timed_out;
    const int polled = poll(fds.data(), wake ? 2 : 1, static_cast<int>(std::min<long>(left, 1000)));
    if (polled < 0 && errno != EINTR) return WaitResult::broken;
    if (polled <= 0) continue;
    if (wake && (fds[1].revents & POLLIN) != 0) return WaitResult::woken;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return WaitResult::broken;
    return WaitResult::ready;
  }
}

using Event = Reply<xcb_generic_event_t>;

std::uint8_t event_type(const Event& event) {
  return event->response_type & 0x7f;
}

bool is_continuation(std::uint8_t byte) {
  return (byte & 0xc0) == 0x80;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text conversions for the STRING target, which holds Latin-1

std::string latin1_to_utf8(std::span<const std::uint8_t> latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (const std::uint8_t byte : latin1) {
    if (byte < 0x80) {
      utf8.push_back(static_cast<char>(byte));
    } else {
      utf8.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return utf8;
}

// Characters Latin-1 lacks, and bytes that are not UTF-8, become '?'.
Bytes utf8_to_latin1(std::span<const std::uint8_t> utf8) {
  Bytes latin1;
  latin1.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::uint8_t lead = utf8[i++];
    if (lead < 0x80) {
      latin1.push_back(lead);
      continue;
    }
    // U+0080 to U+00FF take two bytes with these leads.
    if ((lead == 0xc2 || lead == 0xc3) && i < utf8.size() && is_continuation(utf8[i])) {
      latin1.push_back(static_cast<std::uint8_t>(((lead & 0x03) << 6) | (utf8[i++] & 0x3f)));
      continue;
    }
    latin1.push_back('?');
    while (i < utf8.size() && is_continuation(utf8[i]))
      ++i;
  }
  return latin1;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The selection's holder

// What the holder offers may be a secret: it is wiped when its last user lets it go.
std::shared_ptr<const Bytes> wiped_when_released(Bytes bytes) {
  return std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), [](Bytes* released) {
    secure_wipe(*released);
    delete released;
  });
}

struct Offer {
  enum class Kind { text, png };
  Kind kind = Kind::text;
  std::shared_ptr<const Bytes> bytes;
};

// One answer too large for a single request, handed over piece by piece as the requestor
// deletes each one.
struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const Bytes> data;
  std::size_t sent = 0;
  Clock::time_point stall_deadline;
};

class SelectionOwner {
 public:
  static std::expected<std::unique_ptr<SelectionOwner>, std::string> take(
      const std::string& display, Offer offer);
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;
  ~SelectionOwner() {
    wake_.signal();
    if (thread_.joinable()) thread_.join();
  }

 private:
  SelectionOwner(Session session, Offer offer)
      : session_(std::move(session)), content_(std::move(offer.bytes)), kind_(offer.kind) {}

  xcb_connection_t* connection() const { return session_.connection.get(); }
  xcb_window_t window() const { return session_.window->id(); }
  const Atoms& atoms() const { return session_.atoms; }

  std::expected<void, std::string> acquire();
  std::optional<xcb_timestamp_t> server_time();
  void serve();
  void serve_until_done();
  void forget_content();
  void overwrite_output_buffer();
  void handle(const Event& event);
  void answer_request(const xcb_selection_request_event_t& request);
  bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
  std::vector<xcb_atom_t> offered_targets() const;
  std::optional<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> data_for(
      xcb_atom_t target) const;
  void put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
           std::shared_ptr<const Bytes> data);
  void continue_transfer(const xcb_property_notify_event_t& notify);
  void end_transfer(std::list<Transfer>::iterator transfer);
  void drop_stalled_transfers();
  Clock::time_point next_deadline() const;
  std::size_t largest_piece() const;

  Session session_;
  std::shared_ptr<const Bytes> content_;
  Offer::Kind kind_;
  xcb_timestamp_t acquired_at_ = XCB_CURRENT_TIME;
  bool lost_ = false;
  std::list<Transfer> transfers_;
  WakeEvent wake_;
  std::thread thread_;
};

std::expected<std::unique_ptr<SelectionOwner>, std::string> SelectionOwner::take(
    const std::string& display, Offer offer) {
  SigpipeBlock no_sigpipe;
  auto session = open_session(display);
  if (!session) return std::unexpected(session.error());
  std::unique_ptr<SelectionOwner> owner(new SelectionOwner(std::move(*session), std::move(offer)));
  if (!owner->wake_.valid()) {
    return std::unexpected("cannot create the clipboard thread's wake-up event: " +
                           std::string(std::strerror(errno)));
  }
  if (auto acquired = owner->acquire(); !acquired) return std::unexpected(acquired.error());
  try {
    owner->thread_ = std::thread([raw = owner.get()] {
      set_current_thread_name("clipboard-owner");
      // The thread talks to the server until it ends; a server that goes away must not end the
      // program.
      x11::block_sigpipe_on_this_thread();
      raw->serve();
    });
  } catch (const std::system_error& e) {
    return std::unexpected("cannot start the clipboard thread: " + std::string(e.what()));
  }
  return owner;
}

// Selection ownership needs a real server time rather than CurrentTime, so that requests and
// ownership changes are ordered as the server saw them; an empty append to a property of our
// own window makes the server report its time.
std::optional<xcb_timestamp_t> SelectionOwner::server_time() {
  xcb_change_property(connection(), XCB_PROP_MODE_APPEND, window(), atoms().transfer_property,
                      XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection());
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (true) {
    while (Event event{xcb_poll_for_event(connection())}) {
      if (event_type(event) != XCB_PROPERTY_NOTIFY) continue;
      const auto& notify = *reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (notify.window == window()) return notify.time;
    }
    if (wait_for_connection(connection(), nullptr, deadline) != WaitResult::ready) {
      return std::nullopt;
    }
  }
}

std::expected<void, std::string> SelectionOwner::acquire() {
  const std::optional<xcb_timestamp_t> now = server_time();
  if (!now) return std::unexpected(std::string("the X server did not report its time"));
  acquired_at_ = *now;
  xcb_set_selection_owner(connection(), window(), atoms().clipboard, acquired_at_);
  Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
      connection(), xcb_get_selection_owner(connection(), atoms().clipboard), nullptr));
  if (!owner || owner->owner != window()) {
    return std::unexpected(std::string("the X server did not give the clipboard to the host"));
  }
  return {};
}

void SelectionOwner::serve() {
  serve_until_done();
  forget_content();
}

void SelectionOwner::serve_until_done() {
  try {
    while (!(lost_ && transfers_.empty())) {
      xcb_flush(connection());
      while (Event event{xcb_poll_for_event(connection())})
        handle(event);
      if (xcb_connection_has_error(connection()) != 0) return;
      drop_stalled_transfers();
      if (lost_ && transfers_.empty()) return;
      xcb_flush(connection());
      const WaitResult waited = wait_for_connection(connection(), &wake_, next_deadline());
      if (waited == WaitResult::woken || waited == WaitResult::broken) return;
    }
  } catch (const std::exception&) {
    // Out of memory while copying an answer: the host stops offering rather than ending.
  }
}

// Whatever ended the offer (another holder, a withdrawal, the clipboard going), nothing of the
// content stays behind: neither the holder's copy nor libxcb's of the answers that carried it.
void SelectionOwner::forget_content() {
  transfers_.clear();
  content_.reset();
  overwrite_output_buffer();
}

// The library offers no way to clear its buffer, so it is filled with a request of zeros: a
// property of the holder's own window, which goes with the window. After a flush the buffer is
// empty and the next request that fits is copied to its start.
void SelectionOwner::overwrite_output_buffer() {
  static constexpr std::array<std::uint8_t, kXcbOutputBufferBytes - kChangePropertyHeaderBytes>
      zeros{};
  if (xcb_flush(connection()) <= 0) return;
  xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window(), atoms().transfer_property,
                      XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(zeros.size()), zeros.data());
  xcb_flush(connection());
}

void SelectionOwner::handle(const Event& event) {
  switch (event_type(event)) {
    case XCB_SELECTION_REQUEST:
      answer_request(*reinterpret_cast<const xcb_selection_request_event_t*>(event.get()));
      break;
    case XCB_SELECTION_CLEAR:
      // Another program holds the clipboard now; transfers already under way still finish.
      lost_ = true;
      break;
    case XCB_PROPERTY_NOTIFY:
      continue_transfer(*reinterpret_cast<const xcb_property_notify_event_t*>(event.get()));
      break;
    default:
      // Errors of requests to windows that have gone meanwhile, among others.
      break;
  }
}

void SelectionOwner::answer_request(const xcb_selection_request_event_t& request) {
  // Clients older than the conventions name no property: the target serves as one.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  const bool ours = !lost_ && request.selection == atoms().clipboard && request.owner == window();
  const bool converted = ours && convert(request.requestor, request.target, property);

  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = converted ? property : XCB_NONE;
  // SendEvent always sends 32 bytes, more than the notify structure has.
  std::array<char, 32> buffer{};
  std::memcpy(buffer.data(), &notify, sizeof notify);
  xcb_send_event(connection(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer.data());
}

bool SelectionOwner::convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
  if (target == atoms().targets) {
    const std::vector<xcb_atom_t> targets = offered_targets();
    xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(targets.size()), targets.data());
    return true;
  }
  if (target == atoms().timestamp) {
    xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER,
                        32, 1, &acquired_at_);
    return true;
  }
  auto data = data_for(target);
  if (!data) return false;
  put(requestor, property, data->first, std::move(data->second));
  return true;
}

std::vector<xcb_atom_t> SelectionOwner::offered_targets() const {
  std::vector<xcb_atom_t> targets{atoms().targets, atoms().timestamp};
  if (kind_ == Offer::Kind::png) {
    targets.push_back(atoms().image_png);
  } else {
    targets.insert(targets.end(),
                   {atoms().utf8_string, atoms().text_plain_utf8, XCB_ATOM_STRING, atoms().text});
  }
  return targets;
}

// The property type and bytes that answer `target`; none when it is not offered.
std::optional<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> SelectionOwner::data_for(
    xcb_atom_t target) const {
  if (kind_ == Offer::Kind::png) {
    if (target == atoms().image_png) return std::pair{atoms().image_png, content_};
    return std::nullopt;
  }
  // TEXT lets the holder choose the encoding.
  if (target == atoms().utf8_string || target == atoms().text) {
    return std::pair{atoms().utf8_string, content_};
  }
  if (target == atoms().text_plain_utf8) return std::pair{atoms().text_plain_utf8, content_};
  if (target == XCB_ATOM_STRING) {
    return std::pair{XCB_ATOM_STRING, wiped_when_released(utf8_to_latin1(*content_))};
  }
  return std::nullopt;
}

// The core request size, not the BIG-REQUESTS one: requestors follow the conventions, which
// expect anything larger to come in pieces.
std::size_t SelectionOwner::largest_piece() const {
  const std::size_t request_bytes =
      static_cast<std::size_t>(xcb_get_setup(connection())->maximum_request_length) * 4;
  return request_bytes - kRequestHeaderBytes;
}

void SelectionOwner::put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                         std::shared_ptr<const Bytes> data) {
  if (data->size() <= largest_piece()) {
    xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return;
  }
  // The requestor's deletions of the property pace the pieces.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection(), requestor, XCB_CW_EVENT_MASK, &events);
  const auto lower_bound = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), ~0u));
  xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, requestor, property, atoms().incr, 32, 1,
                      &lower_bound);
  transfers_.push_back(
      Transfer{requestor, property, type, std::move(data), 0, Clock::now() + kTransferStallLimit});
}

void SelectionOwner::continue_transfer(const xcb_property_notify_event_t& notify) {
  if (notify.state != XCB_PROPERTY_DELETE) return;
  const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == notify.window && t.property == notify.atom;
  });
  if (transfer == transfers_.end()) return;
  const std::size_t piece = std::min(largest_piece(), transfer->data->size() - transfer->sent);
  // The empty piece after the last one tells the requestor that the answer is complete.
  xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property,
                      transfer->type, 8, static_cast<std::uint32_t>(piece),
                      transfer->data->data() + transfer->sent);
  if (piece == 0) {
    end_transfer(transfer);
    return;
  }
  transfer->sent += piece;
  transfer->stall_deadline = Clock::now() + kTransferStallLimit;
}

void SelectionOwner::end_transfer(std::list<Transfer>::iterator transfer) {
  const xcb_window_t requestor = transfer->requestor;
  transfers_.erase(transfer);
  const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                      [&](const Transfer& t) { return t.requestor == requestor; });
  if (still_used) return;
  const std::uint32_t no_events = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(connection(), requestor, XCB_CW_EVENT_MASK, &no_events);
}

void SelectionOwner::drop_stalled_transfers() {
  const auto now = Clock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    const auto next = std::next(it);
    if (it->stall_deadline <= now) end_transfer(it);
    it = next;
  }
}

Clock::time_point SelectionOwner::next_deadline() const {
  Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  for (const Transfer& transfer : transfers_)
    deadline = std::min(deadline, transfer.stall_deadline);
  return deadline;
}

// ---------------------------------------------------------------------------------------------
// Reading what another program (or the host's own holder) offers

ReadError read_error(ReadError::Kind kind, std::string description) {
  return ReadError{kind, std::move(description)};
}

class SelectionReader {
 public:
  SelectionReader(Session session, std::chrono::milliseconds timeout)
      : session_(std::move(session)), timeout_(timeout) {}

  bool has_owner() {
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection(), xcb_get_selection_owner(connection(), atoms().clipboard), nullptr));
    return owner && owner->owner != XCB_NONE;
  }

  // The holder's answer for `target`.
  std::expected<Bytes, ReadError> convert(xcb_atom_t target, std::string_view target_name) {
    xcb_delete_property(connection(), window(), atoms().transfer_property);
    xcb_convert_selection(connection(), window(), atoms().clipboard, target,
                          atoms().transfer_property, XCB_CURRENT_TIME);
    auto notified = wait_for_notify();
    if (!notified) return std::unexpected(notified.error());
    if (*notified == XCB_NONE) {
      return std::unexpected(read_error(ReadError::Kind::no_content,
                                        "the clipboard offers no " + std::string(target_name)));
    }
    return read_answer();
  }

  // The targets the holder lists; none when it does not answer TARGETS, which leaves each
  // target to be tried.
  std::expected<std::optional<std::vector<xcb_atom_t>>, ReadError> offered_targets() {
    auto answer = convert(atoms().targets, "list of formats");
    if (!answer) {
      if (answer.error().kind != ReadError::Kind::no_content) {
        return std::unexpected(answer.error());
      }
      return std::optional<std::vector<xcb_atom_t>>();
    }
    std::vector<xcb_atom_t> targets(answer->size() / sizeof(xcb_atom_t));
    std::memcpy(targets.data(), answer->data(), targets.size() * sizeof(xcb_atom_t));
    return targets;
  }

  const Atoms& atoms() const { return session_.atoms; }

 private:
  xcb_connection_t* connection() const { return session_.connection.get(); }
  xcb_window_t window() const { return session_.window->id(); }

  // The next event of the wanted type, others dropped; an error when none comes in time.
  std::expected<Event, ReadError> next_event(std::uint8_t type, Clock::time_point deadline) {
    xcb_flush(connection());
    while (true) {
      while (Event event{xcb_poll_for_event(connection())}) {
        if (event_type(event) == type) return event;
      }
      const WaitResult waited = wait_for_connection(connection(), nullptr, deadline);
      if (waited == WaitResult::timed_out) {
        return std::unexpected(
            read_error(ReadError::Kind::busy, "the clipboard's holder did not answer in time"));
      }
      if (waited == WaitResult::broken || xcb_connection_has_error(connection()) != 0) {
        return std::unexpected(
            read_error(ReadError::Kind::failed, "the connection to the X display broke"));
      }
    }
  }

  // The property the answer was put in, or none when the holder refused.
  std::expected<xcb_atom_t, ReadError> wait_for_notify() {
    const auto deadline = Clock::now() + timeout_;
    auto event = next_event(XCB_SELECTION_NOTIFY, deadline);
    if (!event) return std::unexpected(event.error());
    return reinterpret_cast<const xcb_selection_notify_event_t*>(event->get())->property;
  }

  struct Property {
    xcb_atom_t type = XCB_NONE;
    Bytes bytes;
  };

  // Reads and deletes the transfer property; the deletion is what asks a holder that answers in
  // pieces for the next one.
  std::expected<Property, ReadError> take_property() {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection(),
        xcb_get_property(connection(), 1, window(), atoms().transfer_property,
                         XCB_GET_PROPERTY_TYPE_ANY, 0, kMostReadBytes / 4),
        nullptr));
    if (!reply) {
      return std::unexpected(
          read_error(ReadError::Kind::failed, "cannot read the clipboard's answer"));
    }
    if (reply->bytes_after > 0) {
      return std::unexpected(
          read_error(ReadError::Kind::failed, "the clipboard's answer is too large"));
    }
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    return Property{reply->type, Bytes(data, data + length)};
  }

  std::expected<Bytes, ReadError> read_answer() {
    auto first = take_property();
    if (!first) return std::unexpected(first.error());
    if (first->type != atoms().incr) return std::move(first->bytes);
    return read_pieces();
  }

  std::expected<Bytes, ReadError> read_pieces() {
    Bytes whole;
    while (true) {
      auto piece = next_piece();
      if (!piece) return std::unexpected(piece.error());
      if (piece->bytes.empty()) return whole;
      if (whole.size() + piece->bytes.size() > kMostReadBytes) {
        return std::unexpected(
            read_error(ReadError::Kind::failed, "the clipboard's answer is too large"));
      }
      whole.insert(whole.end(), piece->bytes.begin(), piece->bytes.end());
    }
  }

  std::expected<Property, ReadError> next_piece() {
    const auto deadline = Clock::now() + timeout_;
    while (true) {
      auto event = next_event(XCB_PROPERTY_NOTIFY, deadline);
      if (!event) return std::unexpected(event.error());
      const auto& notify = *reinterpret_cast<const xcb_property_notify_event_t*>(event->get());
      if (notify.window == window() && notify.atom == atoms().transfer_property &&
          notify.state == XCB_PROPERTY_NEW_VALUE) {
        return take_property();
      }
    }
  }

  Session session_;
  std::chrono::milliseconds timeout_;
};

struct Answer {
  xcb_atom_t target = XCB_NONE;
  Bytes bytes;
};

// The answer for the first of `wanted` that the holder offers. Some programs answer targets they
// do not list with whatever they hold, so the list, when there is one, decides.
std::expected<Answer, ReadError> read_first_offered(SelectionReader& reader,
                                                    std::span<const xcb_atom_t> wanted,
                                                    std::string_view what) {
  auto offered = reader.offered_targets();
  if (!offered) return std::unexpected(offered.error());
  for (const xcb_atom_t target : wanted) {
    if (*offered &&
        std::find((*offered)->begin(), (*offered)->end(), target) == (*offered)->end()) {
      continue;
    }
    auto answer = reader.convert(target, what);
    if (answer) return Answer{target, std::move(*answer)};
    if (answer.error().kind != ReadError::Kind::no_content) return std::unexpected(answer.error());
  }
  return std::unexpected(
      read_error(ReadError::Kind::no_content, "the clipboard offers no " + std::string(what)));
}

// ---------------------------------------------------------------------------------------------

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(X11ClipboardOptions options) : options_(std::move(options)) {}

  std::expected<void, std::string> write_text(std::string utf8) override {
    return hold(text_offer(utf8), false);
  }
  std::expected<void, std::string> write_picture(Bytes png) override {
    return hold(Offer{Offer::Kind::png, wiped_when_released(std::move(png))}, false);
  }
  std::expected<void, std::string> write_secret_text(std::string_view utf8) override {
    return hold(text_offer(utf8), true);
  }

  // The holder goes with its window, which the server then takes off the clipboard unless
  // another program has taken it meanwhile.
  void withdraw_secret() override {
    std::lock_guard lock(mutex_);
    if (!holds_secret_) return;
    owner_.reset();
    holds_secret_ = false;
  }

  std::expected<std::string, ReadError> read_text() override {
    SigpipeBlock no_sigpipe;
    auto reader = open_reader();
    if (!reader) return std::unexpected(reader.error());
    // STRING last: it holds Latin-1, all that older programs offer.
    const std::array<xcb_atom_t, 3> wanted{reader->atoms().utf8_string,
                                           reader->atoms().text_plain_utf8, XCB_ATOM_STRING};
    auto answer = read_first_offered(*reader, wanted, "text");
    if (!answer) return std::unexpected(answer.error());
    if (answer->target == XCB_ATOM_STRING) return latin1_to_utf8(answer->bytes);
    return std::string(answer->bytes.begin(), answer->bytes.end());
  }

  std::expected<Bytes, ReadError> read_picture() override {
    SigpipeBlock no_sigpipe;
    auto reader = open_reader();
    if (!reader) return std::unexpected(reader.error());
    const std::array<xcb_atom_t, 1> wanted{reader->atoms().image_png};
    auto answer = read_first_offered(*reader, wanted, "PNG picture");
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->bytes);
  }

 private:
  static Offer text_offer(std::string_view utf8) {
    return Offer{Offer::Kind::text, wiped_when_released(Bytes(utf8.begin(), utf8.end()))};
  }

  std::expected<void, std::string> hold(Offer offer, bool secret) {
    std::lock_guard lock(mutex_);
    try {
      // The new holder takes the selection from the old one, which then ends by itself: other
      // programs never find the clipboard without a holder in between.
      auto owner = SelectionOwner::take(options_.display, std::move(offer));
      if (!owner) return std::unexpected(owner.error());
      owner_ = std::move(*owner);
      holds_secret_ = secret;
      return {};
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("not enough memory for the clipboard's content"));
    }
  }

  std::expected<SelectionReader, ReadError> open_reader() {
    auto session = open_session(options_.display);
    if (!session) return std::unexpected(read_error(ReadError::Kind::failed, session.error()));
    SelectionReader reader(std::move(*session), options_.answer_timeout);
    if (!reader.has_owner()) {
      return std::unexpected(
          read_error(ReadError::Kind::no_content, "no program holds the clipboard"));
    }
    return reader;
  }

  X11ClipboardOptions options_;
  std::mutex mutex_;
  std::unique_ptr<SelectionOwner> owner_;
  // The holder offers a secret, to be given up by withdraw_secret.
  bool holds_secret_ = false;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options) {
  return std::make_unique<X11Clipboard>(std::move(options));
}

}  // namespace orvo::platform::clipboard
