// The tray's menu and icon as data, its event streams and the two forwarders that turn events
// into the window's commands, without a bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "icon/icon.h"
#include "tray/forwarders.h"
#include "tray/tray_menu.h"

namespace orvo::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TrayMenu, ItemIdsMapToTheirCommandsAndNothingElseDoes) {
  struct Case {
    std::string_view item_id;
    std::optional<TrayCommand> command;
  };
  const Case cases[] = {
      {"show", TrayCommand::Show},
      {"toggle", TrayCommand::Toggle},
      {"copy_addr", TrayCommand::CopyAddr},
      {"quit", TrayCommand::Quit},
      {"", std::nullopt},
      {"Show", std::nullopt},
      {"quit ", std::nullopt},
      {"copy", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_for_menu_item(c.item_id), c.command) << "'" << c.item_id << "'";
  }
  // Every entry but the separator names a command, in the menu's order.
  std::vector<TrayCommand> in_order;
  for (const TrayMenuEntry& entry : kTrayMenu) {
    if (const auto command = command_for_menu_item(entry.item_id)) in_order.push_back(*command);
  }
  EXPECT_THAT(in_order, ElementsAre(TrayCommand::Show, TrayCommand::Toggle, TrayCommand::CopyAddr,
                                    TrayCommand::Quit));
  EXPECT_TRUE(kTrayMenu[3].separator());
}

TEST(TrayMenu, OnlyTheIconsActivationIsACommand) {
  EXPECT_EQ(command_for_icon_event(IconEvent::Activate), TrayCommand::Show);
  for (const IconEvent event :
       {IconEvent::SecondaryActivate, IconEvent::ContextMenu, IconEvent::Scroll}) {
    EXPECT_EQ(command_for_icon_event(event), std::nullopt) << static_cast<int>(event);
  }
}

TEST(TrayIcon, IsTheSmallIconAsNetworkOrderArgb) {
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 40, 255, 0, 128, 255};
  EXPECT_THAT(rgba_to_network_argb(rgba), ElementsAre(40, 10, 20, 30, 255, 255, 0, 128));
  const std::vector<std::uint8_t> small = icon_rgba(kTrayIconSize);
  const std::vector<std::uint8_t> argb = tray_icon_argb();
  ASSERT_EQ(argb.size(), 4096u);
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    ASSERT_EQ(argb[i], small[i + 3]) << i;
    ASSERT_EQ(argb[i + 1], small[i]) << i;
  }
}

TEST(EventStream, DeliversWhatCameBeforeTheCloseThenEnds) {
  EventStream<int> stream;
  EXPECT_TRUE(stream.push(1));
  EXPECT_TRUE(stream.push(2));
  stream.close();
  EXPECT_FALSE(stream.push(3)) << "refused once closed";
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(EventStream, AWaitingReaderWakesForAnEventAndForTheClose) {
  EventStream<int> stream;
  std::vector<std::optional<int>> read;
  std::thread reader([&] {
    read.push_back(stream.next());
    read.push_back(stream.next());
  });
  stream.push(7);
  stream.close();
  reader.join();
  EXPECT_THAT(read, ElementsAre(7, std::nullopt));
}

struct Forwarded {
  int wakes = 0;
  TrayChannel channel{[this] { ++wakes; }};
};

TEST(Forwarders, IconEventsGiveShowForEachActivationOnly) {
  Forwarded out;
  EventStream<IconEvent> events;
  for (const IconEvent event : {IconEvent::Scroll, IconEvent::Activate, IconEvent::ContextMenu,
                                IconEvent::SecondaryActivate, IconEvent::Activate}) {
    events.push(event);
  }
  events.close();
  forward_tray_clicks(events, out.channel);  // returns at the stream's end
  EXPECT_THAT(out.channel.take_all(), ElementsAre(TrayCommand::Show, TrayCommand::Show));
  EXPECT_EQ(out.wakes, 2) << "each command wakes the window";
}

TEST(Forwarders, MenuEventsGiveTheChosenItemsCommandsAndIgnoreUnknownIds) {
  Forwarded out;
  EventStream<MenuEvent> events;
  for (const char* id : {"show", "bogus", "quit", "", "toggle", "copy_addr"}) {
    events.push(MenuEvent{id});
  }
  std::thread forwarder([&] { forward_menu_events(events, out.channel); });
  events.close();
  forwarder.join();
  EXPECT_THAT(out.channel.take_all(), ElementsAre(TrayCommand::Show, TrayCommand::Quit,
                                                  TrayCommand::Toggle, TrayCommand::CopyAddr));
  EXPECT_EQ(out.wakes, 4);
  EventStream<MenuEvent> empty;
  empty.close();
  forward_menu_events(empty, out.channel);
  EXPECT_THAT(out.channel.take_all(), IsEmpty());
}

}  // namespace
}  // namespace orvo::ui
