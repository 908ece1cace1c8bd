#include "hevc_engine/video_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"

namespace orvo::hevc_engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Far from the steady clock's epoch, so that instants before it stay representable.
const platform::MonotonicInstant kArmedAt{std::chrono::hours(1000)};

// A record with a different value in every field.
ResetDiagnostics sample_diagnostics() {
  ResetDiagnostics d;
  d.version = 1;
  d.encoder_instance = 7;
  d.encoder_start_reason = EncoderStartReason::stream_begin;
  d.reset_id = 2;
  d.reset_reason = ResetReason::queue_byte_limit;
  d.queue_packets_before = 6;
  d.queue_bytes_before = 8'388'000;
  d.queue_oldest_ms = 250.5;
  d.queue_packet_limit = 7;
  d.queue_byte_limit = 8'388'608;
  d.encoded_sample_bytes = 4096;
  d.dropped_packets = 8;
  d.total_dropped_packets = 9;
  d.overflow_count = 2;
  d.coalesced_overflows = 1;
  d.skipped_until_keyframe = 3;
  d.resync_wait_ms = 0.0;
  d.trigger_output_seq = 120;
  d.output_seq = 124;
  d.packet_sequence = 1;
  d.media_epoch = 1'700'000'000'000;
  d.in_flight = 5;
  d.dequeue_gap_ms = 33.25;
  d.source_ms = 1e-7;
  d.nv12_ms = 2.0;
  d.encode_ms = 12.5;
  return d;
}

constexpr std::string_view kSampleStandardErrorForm =
    R"({"version":1,"encoderInstance":7,"encoderStartReason":"stream-begin","resetId":2,)"
    R"("resetReason":"queue-byte-limit","queuePacketsBefore":6,"queueBytesBefore":8388000,)"
    R"("queueOldestMs":250.5,"queuePacketLimit":7,"queueByteLimit":8388608,)"
    R"("encodedSampleBytes":4096,"droppedPackets":8,"totalDroppedPackets":9,"overflowCount":2,)"
    R"("coalescedOverflows":1,"skippedUntilKeyframe":3,"resyncWaitMs":0.0,)"
    R"("triggerOutputSeq":120,"outputSeq":124,"packetSequence":1,"mediaEpoch":1700000000000,)"
    R"("inFlight":5,"dequeueGapMs":33.25,"sourceMs":1e-7,"nv12Ms":2.0,"encodeMs":12.5})";

constexpr std::string_view kSampleMapForm =
    R"({"coalescedOverflows":1,"dequeueGapMs":33.25,"droppedPackets":8,"encodeMs":12.5,)"
    R"("encodedSampleBytes":4096,"encoderInstance":7,"encoderStartReason":"stream-begin",)"
    R"("inFlight":5,"mediaEpoch":1700000000000,"nv12Ms":2.0,"outputSeq":124,"overflowCount":2,)"
    R"("packetSequence":1,"queueByteLimit":8388608,"queueBytesBefore":8388000,)"
    R"("queueOldestMs":250.5,"queuePacketLimit":7,"queuePacketsBefore":6,"resetId":2,)"
    R"("resetReason":"queue-byte-limit","resyncWaitMs":0.0,"skippedUntilKeyframe":3,)"
    R"("sourceMs":1e-7,"totalDroppedPackets":9,"triggerOutputSeq":120,"version":1})";

// The values of the sample record in declaration order, as the positional form writes them.
constexpr std::string_view kSampleArrayForm =
    R"([1,7,"stream-begin",2,"queue-byte-limit",6,8388000,250.5,7,8388608,4096,8,9,2,1,3,0.0,)"
    R"(120,124,1,1700000000000,5,33.25,1e-7,2.0,12.5])";

// Replaces the value of a flat member in a JSON text; the value ends at ',' or '}'.
std::string with_member(std::string text, std::string_view key, std::string_view raw_value) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t start = text.find(needle);
  EXPECT_NE(start, std::string::npos) << key;
  const std::size_t value = start + needle.size();
  const std::size_t end = text.find_first_of(",}", value);
  return text.replace(value, end - value, raw_value);
}

// A header written member by member, so that tests can give any raw value text.
using Members = std::vector<std::pair<std::string, std::string>>;

Members base_header() {
  return {
      {"reset", "true"}, {"codec", "\"hvc1.1.6.L93.B0\""}, {"width", "1920"},   {"height", "1080"},
      {"fps", "30"},     {"bitrate", "8000000"},           {"hardware", "true"}};
}

std::string object_text(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ',';
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& member : members) {
    if (member.first == key) {
      member.second = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

VideoHeader base_header_value() {
  VideoHeader h;
  h.reset = true;
  h.codec = "hvc1.1.6.L93.B0";
  h.width = 1920;
  h.height = 1080;
  h.fps = 30;
  h.bitrate = 8'000'000;
  h.hardware = true;
  return h;
}

TEST(ReasonTexts, EveryValueHasItsTextAndReadsBack) {
  const std::pair<ResetReason, std::string_view> resets[] = {
      {ResetReason::encoder_start, "encoder-start"},
      {ResetReason::queue_packet_limit, "queue-packet-limit"},
      {ResetReason::queue_byte_limit, "queue-byte-limit"},
      {ResetReason::queue_both_limits, "queue-both-limits"},
  };
  for (const auto& [value, text] : resets) {
    EXPECT_EQ(reset_reason_text(value), text);
    EXPECT_EQ(parse_reset_reason(text), value);
  }
  const std::pair<EncoderStartReason, std::string_view> starts[] = {
      {EncoderStartReason::unspecified, "unspecified"},
      {EncoderStartReason::stream_begin, "stream-begin"},
      {EncoderStartReason::restart_no_output, "restart-no-output"},
      {EncoderStartReason::restart_capture_size, "restart-capture-size"},
      {EncoderStartReason::restart_encoder_error, "restart-encoder-error"},
      {EncoderStartReason::probe, "probe"},
  };
  for (const auto& [value, text] : starts) {
    EXPECT_EQ(encoder_start_reason_text(value), text);
    EXPECT_EQ(parse_encoder_start_reason(text), value);
  }
  for (std::string_view text : {"", "Encoder-Start", "encoder_start", "queue-overflow", "probe "}) {
    EXPECT_EQ(parse_reset_reason(text), std::nullopt) << text;
    EXPECT_EQ(parse_encoder_start_reason(text), std::nullopt) << text;
  }
}

TEST(VideoHeaderReader, OptionalMembersAbsentOrNullReadTheSame) {
  const VideoHeader expected = base_header_value();
  const Members nulls = with(with(with(base_header(), "keyframe", "null"), "mediaEpoch", "null"),
                             "diagnostics", "null");
  for (const std::string& text : {object_text(base_header()), object_text(nulls)}) {
    const auto header = deserialize_video_header(text);
    ASSERT_TRUE(header.has_value()) << text << ": " << header.error();
    EXPECT_EQ(*header, expected) << text;
    EXPECT_FALSE(header->keyframe.has_value());
    EXPECT_FALSE(header->media_epoch.has_value());
    EXPECT_FALSE(header->diagnostics.has_value());
  }
}

TEST(VideoHeaderReader, ReadsEveryFieldInObjectAndArrayForms) {
  VideoHeader expected = base_header_value();
  expected.keyframe = false;
  expected.media_epoch = 1'700'000'000'123;
  expected.diagnostics = sample_diagnostics();

  const std::string diagnostics(kSampleStandardErrorForm);
  const std::string object = object_text(
      with(with(with(base_header(), "keyframe", "false"), "mediaEpoch", "1700000000123"),
           "diagnostics", diagnostics));
  const std::string array = R"([true,false,"hvc1.1.6.L93.B0",1920,1080,30,8000000,true,)"
                            R"(1700000000123,)" +
                            std::string(kSampleArrayForm) + "]";
  const std::string array_nested_object = R"([true,false,"hvc1.1.6.L93.B0",1920,1080,30,)"
                                          R"(8000000,true,1700000000123,)" +
                                          std::string(kSampleMapForm) + "]";
  for (const std::string& text : {object, array, array_nested_object}) {
    const auto header = deserialize_video_header(text);
    ASSERT_TRUE(header.has_value()) << text << ": " << header.error();
    EXPECT_EQ(*header, expected) << text;
  }

  // Optional elements of the array form may be null; none may be left off.
  const auto nulls =
      deserialize_video_header(R"([false,null,"hvc1.1.6.L93.B0",2,2,1,800000,true,null,null])");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  VideoHeader small = base_header_value();
  small.reset = false, small.width = 2, small.height = 2, small.fps = 1, small.bitrate = 800'000;
  EXPECT_EQ(*nulls, small);
  EXPECT_FALSE(deserialize_video_header(R"([false,null,"hvc1.1.6.L93.B0",2,2,1,800000,true,null])")
                   .has_value());
  EXPECT_FALSE(
      deserialize_video_header(R"([false,null,"hvc1.1.6.L93.B0",2,2,1,800000,true,null,null,1])")
          .has_value());
}

TEST(VideoHeaderReader, RefusesUnknownRepeatedMissingAndNullMembers) {
  std::vector<std::string> refused = {
      object_text(with(base_header(), "extra", "1")),
      object_text(with(base_header(), "Width", "1920")),
      object_text(base_header()).insert(1, R"("width":1920,)"),
      "[" + object_text(base_header()) + "]",
      "\"header\"",
      "null",
      "[]",
  };
  for (const char* key : {"reset", "codec", "width", "height", "fps", "bitrate", "hardware"}) {
    refused.push_back(object_text(without(base_header(), key)));
    refused.push_back(object_text(with(base_header(), key, "null")));
  }
  for (const std::string& text : refused)
    EXPECT_FALSE(deserialize_video_header(text).has_value()) << text;
}

TEST(VideoHeaderReader, FieldValuesMustFitTheirTypes) {
  struct Case {
    const char* key;
    const char* value;
    bool reads;
  };
  const Case cases[] = {
      {"fps", "61", true},  // out of range for a packet, but a valid u8
      {"fps", "255", true},
      {"fps", "300", false},
      {"fps", "256", false},
      {"fps", "30.0", false},
      {"width", "65535", true},
      {"width", "70000", false},
      {"width", "1920.0", false},
      {"width", "1e3", false},
      {"width", "-1", false},
      {"width", "-0", false},
      {"width", "\"1920\"", false},
      {"height", "0", true},
      {"height", "65536", false},
      {"bitrate", "4294967295", true},
      {"bitrate", "4294967296", false},
      {"reset", "1", false},
      {"reset", "\"true\"", false},
      {"hardware", "false", true},  // refused later by the packet checks, not by the reader
      {"hardware", "0", false},
      {"keyframe", "true", true},
      {"keyframe", "1", false},
      {"codec", "\"x\"", true},
      {"codec", "5", false},
      {"codec", "[\"hvc1\"]", false},
      {"mediaEpoch", "18446744073709551615", true},
      {"mediaEpoch", "18446744073709551616", false},
      {"mediaEpoch", "1.5", false},
      {"diagnostics", "{}", false},
      {"diagnostics", "1", false},
  };
  for (const Case& c : cases) {
    const std::string text = object_text(with(base_header(), c.key, c.value));
    EXPECT_EQ(deserialize_video_header(text).has_value(), c.reads) << text;
  }
}

TEST(VideoHeaderReader, CodecEscapesAreDecoded) {
  const auto header =
      deserialize_video_header(object_text(with(base_header(), "codec", R"("hvc1\u002e1\/x")")));
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(header->codec, "hvc1.1/x");
}

TEST(VideoHeaderReader, OnlyJsonWhitespaceMayFollowTheValue) {
  const std::string text = object_text(base_header());
  EXPECT_TRUE(deserialize_video_header(" \t\r\n" + text + "  \n\r\t").has_value());
  for (const char* tail : {"x", "}", ",", "\f", "{}", "0", "\xEF\xBB\xBF"})
    EXPECT_FALSE(deserialize_video_header(text + tail).has_value()) << tail;
  EXPECT_FALSE(deserialize_video_header(text + std::string(1, '\0')).has_value());
}

TEST(DiagnosticsReader, ReadsObjectArrayAndNull) {
  for (std::string_view text : {kSampleStandardErrorForm, kSampleMapForm, kSampleArrayForm}) {
    const auto read = deserialize_reset_diagnostics(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, sample_diagnostics());
  }
  for (std::string_view text : {"null", " null\n"}) {
    const auto read = deserialize_reset_diagnostics(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->has_value());
  }
}

TEST(DiagnosticsReader, EveryFieldIsRequiredAndNoneMayBeNull) {
  const std::string text(kSampleStandardErrorForm);
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 26u);
  for (const auto& member : parsed.items()) {
    nlohmann::ordered_json missing = parsed;
    missing.erase(member.key());
    EXPECT_FALSE(deserialize_reset_diagnostics(json::write(missing)).has_value()) << member.key();
    EXPECT_FALSE(deserialize_reset_diagnostics(with_member(text, member.key(), "null")).has_value())
        << member.key();
  }
  // The positional form needs all 26 elements.
  std::string short_array(kSampleArrayForm);
  short_array.erase(short_array.rfind(','));
  short_array += ']';
  EXPECT_FALSE(deserialize_reset_diagnostics(short_array).has_value());
  std::string long_array(kSampleArrayForm);
  long_array.insert(long_array.size() - 1, ",1");
  EXPECT_FALSE(deserialize_reset_diagnostics(long_array).has_value());
  EXPECT_FALSE(deserialize_reset_diagnostics(text.substr(0, text.size() - 1) + R"(,"extra":1})")
                   .has_value());
  EXPECT_FALSE(deserialize_reset_diagnostics(text.substr(0, text.size() - 1) + R"(,"version":1})")
                   .has_value());
}

TEST(DiagnosticsReader, EnumerationsAsTextOrAsObjectWithNull) {
  const std::string text(kSampleStandardErrorForm);
  struct Case {
    const char* key;
    const char* value;
    bool reads;
  };
  const Case cases[] = {
      {"resetReason", R"("queue-both-limits")", true},
      {"resetReason", R"({"queue-byte-limit":null})", true},
      {"resetReason", R"("queue-overflow")", false},
      {"resetReason", R"("Queue-Byte-Limit")", false},
      {"resetReason", R"({"queue-byte-limit":{}})", false},
      {"resetReason", R"({"queue-byte-limit":1})", false},
      {"resetReason", "2", false},
      {"encoderStartReason", R"({"probe":null})", true},
      {"encoderStartReason", R"("restart-encoder-error")", true},
      {"encoderStartReason", R"("restart")", false},
  };
  for (const Case& c : cases) {
    const std::string changed = with_member(text, c.key, c.value);
    EXPECT_EQ(deserialize_reset_diagnostics(changed).has_value(), c.reads) << changed;
  }
  const auto wrapped = deserialize_reset_diagnostics(
      with_member(text, "resetReason", R"({"queue-byte-limit":null})"));
  ASSERT_TRUE(wrapped.has_value() && wrapped->has_value());
  EXPECT_EQ((*wrapped)->reset_reason, ResetReason::queue_byte_limit);
}

TEST(DiagnosticsReader, IntegersAndFloatsFollowTheReaderRules) {
  const std::string text(kSampleStandardErrorForm);
  struct Case {
    const char* key;
    const char* value;
    bool reads;
  };
  const Case cases[] = {
      {"version", "255", true},
      {"version", "256", false},
      {"version", "1.0", false},
      {"packetSequence", "4294967295", true},
      {"packetSequence", "4294967296", false},
      {"mediaEpoch", "18446744073709551615", true},
      {"mediaEpoch", "1e3", false},
      {"queuePacketsBefore", "-1", false},
      {"resyncWaitMs", "86400000", true},  // a float field takes integers
      {"resyncWaitMs", "-1", true},        // and anything else a number can be
      {"resyncWaitMs", "1e300", true},
      {"resyncWaitMs", "1e400", false},
      {"resyncWaitMs", "\"1\"", false},
  };
  for (const Case& c : cases) {
    const std::string changed = with_member(text, c.key, c.value);
    EXPECT_EQ(deserialize_reset_diagnostics(changed).has_value(), c.reads) << changed;
  }
}

// One field set to one value, for the boundary tables.
struct Boundary {
  std::string field;
  std::function<void(ResetDiagnostics&)> set;
  bool refused;
};

std::vector<Boundary> boundary_cases() {
  std::vector<Boundary> cases;
  const auto add_integer = [&](std::string name, std::uint64_t ResetDiagnostics::*field,
                               std::uint64_t limit) {
    for (std::uint64_t value : {std::uint64_t{0}, limit, limit + 1, kU64Max}) {
      cases.push_back({name + "=" + std::to_string(value),
                       [=](ResetDiagnostics& d) { d.*field = value; }, value > limit});
    }
  };
  const std::pair<const char*, std::uint64_t ResetDiagnostics::*> safe_integers[] = {
      {"encoderInstance", &ResetDiagnostics::encoder_instance},
      {"resetId", &ResetDiagnostics::reset_id},
      {"droppedPackets", &ResetDiagnostics::dropped_packets},
      {"totalDroppedPackets", &ResetDiagnostics::total_dropped_packets},
      {"overflowCount", &ResetDiagnostics::overflow_count},
      {"coalescedOverflows", &ResetDiagnostics::coalesced_overflows},
      {"skippedUntilKeyframe", &ResetDiagnostics::skipped_until_keyframe},
      {"triggerOutputSeq", &ResetDiagnostics::trigger_output_seq},
      {"outputSeq", &ResetDiagnostics::output_seq},
      {"mediaEpoch", &ResetDiagnostics::media_epoch},
  };
  for (const auto& [name, field] : safe_integers)
    add_integer(name, field, kMaxSafeInteger);
  add_integer("queuePacketsBefore", &ResetDiagnostics::queue_packets_before, 10'000);
  add_integer("queuePacketLimit", &ResetDiagnostics::queue_packet_limit, 10'000);
  add_integer("inFlight", &ResetDiagnostics::in_flight, 10'000);
  add_integer("queueBytesBefore", &ResetDiagnostics::queue_bytes_before, 134'217'728);
  add_integer("queueByteLimit", &ResetDiagnostics::queue_byte_limit, 134'217'728);
  add_integer("encodedSampleBytes", &ResetDiagnostics::encoded_sample_bytes, 134'217'728);

  const std::pair<const char*, double ResetDiagnostics::*> timings[] = {
      {"queueOldestMs", &ResetDiagnostics::queue_oldest_ms},
      {"resyncWaitMs", &ResetDiagnostics::resync_wait_ms},
      {"dequeueGapMs", &ResetDiagnostics::dequeue_gap_ms},
      {"sourceMs", &ResetDiagnostics::source_ms},
      {"nv12Ms", &ResetDiagnostics::nv12_ms},
      {"encodeMs", &ResetDiagnostics::encode_ms},
  };
  const std::pair<double, bool> timing_values[] = {
      {0.0, false},         {-0.0, false},        {5e-324, false}, {86'400'000.0, false},
      {86'400'000.5, true}, {86'400'001.0, true}, {-1.0, true},    {-5e-324, true},
      {kInf, true},         {-kInf, true},        {kNaN, true},    {1e300, true},
  };
  for (const auto& [name, field] : timings) {
    for (const auto& [value, refused] : timing_values) {
      cases.push_back({std::string(name) + "=" + json::format_double(value) +
                           (std::isnan(value) ? "(NaN)" : ""),
                       [=](ResetDiagnostics& d) { d.*field = value; }, refused});
    }
  }

  for (int version : {0, 1, 2, 255}) {
    cases.push_back({"version=" + std::to_string(version),
                     [=](ResetDiagnostics& d) { d.version = static_cast<std::uint8_t>(version); },
                     version != 1});
  }
  // No limit beyond their types.
  cases.push_back({"packetSequence=max",
                   [](ResetDiagnostics& d) { d.packet_sequence = 4'294'967'295u; }, false});
  cases.push_back({"packetSequence=0", [](ResetDiagnostics& d) { d.packet_sequence = 0; }, false});
  cases.push_back({"reasons",
                   [](ResetDiagnostics& d) {
                     d.reset_reason = ResetReason::queue_both_limits;
                     d.encoder_start_reason = EncoderStartReason::probe;
                   },
                   false});
  return cases;
}

TEST(DiagnosticsLimits, BoundaryTable) {
  for (const Boundary& c : boundary_cases()) {
    ResetDiagnostics d = sample_diagnostics();
    c.set(d);
    EXPECT_EQ(reset_diagnostics_out_of_range(d, true), c.refused) << c.field;
    // Whatever the values, diagnostics never belong to a packet that is not a reset.
    EXPECT_TRUE(reset_diagnostics_out_of_range(d, false)) << c.field;
  }
}

TEST(DiagnosticsLimits, AbsentPassesAndTheSampleFailsOnlyOffAReset) {
  EXPECT_FALSE(reset_diagnostics_out_of_range(std::nullopt, true));
  EXPECT_FALSE(reset_diagnostics_out_of_range(std::nullopt, false));
  EXPECT_FALSE(reset_diagnostics_out_of_range(sample_diagnostics(), true));
  EXPECT_TRUE(reset_diagnostics_out_of_range(sample_diagnostics(), false));
}

TEST(DiagnosticsLimits, ReadFromHeaderTextThenChecked) {
  struct Case {
    const char* reset;
    const char* key;
    const char* value;
    bool refused;
  };
  const Case cases[] = {
      {"true", "queuePacketsBefore", "10000", false},
      {"true", "queuePacketsBefore", "10001", true},
      {"true", "queueBytesBefore", "134217728", false},
      {"true", "queueBytesBefore", "134217729", true},
      {"true", "resyncWaitMs", "86400000", false},
      {"true", "resyncWaitMs", "86400000.5", true},
      {"true", "resyncWaitMs", "-0.0", false},
      {"true", "resyncWaitMs", "-1", true},
      {"true", "mediaEpoch", "9007199254740991", false},
      {"true", "mediaEpoch", "9007199254740992", true},
      {"true", "version", "2", true},
      {"false", "version", "1", true},
  };
  for (const Case& c : cases) {
    const std::string diagnostics =
        with_member(std::string(kSampleStandardErrorForm), c.key, c.value);
    const std::string text =
        object_text(with(with(base_header(), "reset", c.reset), "diagnostics", diagnostics));
    const auto header = deserialize_video_header(text);
    ASSERT_TRUE(header.has_value()) << text << ": " << header.error();
    ASSERT_TRUE(header->diagnostics.has_value());
    EXPECT_EQ(reset_diagnostics_out_of_range(header->diagnostics, header->reset), c.refused)
        << c.reset << ' ' << c.key << '=' << c.value;
  }
}

ResetCounters armed_counters() {
  ResetCounters c;
  c.armed_at = kArmedAt;
  c.trigger_output_seq = 120;
  c.queue_packets_before = 6;
  c.queue_bytes_before = 8'388'000;
  c.queue_oldest_ms = 250.5;
  c.queue_packet_limit = 7;
  c.queue_byte_limit = 8'388'608;
  c.encoded_sample_bytes = 4096;
  c.in_flight = 5;
  c.dequeue_gap_ms = 33.25;
  c.source_ms = 1e-7;
  c.nv12_ms = 2.0;
  c.encode_ms = 12.5;
  c.dropped_packets = 8;
  c.coalesced_overflows = 1;
  c.skipped_until_keyframe = 3;
  c.reset_reason = ResetReason::queue_byte_limit;
  c.encoder_instance = 7;
  c.resets_emitted = 1;
  c.overflow_count = 2;
  c.total_dropped_packets = 9;
  c.encoder_start_reason = EncoderStartReason::stream_begin;
  return c;
}

// Every field of the counters, for comparing them whole.
std::string describe(const ResetCounters& c) {
  std::ostringstream out;
  out << "armed=" << (c.armed_at ? c.armed_at->time_since_epoch().count() : -1)
      << " trigger=" << c.trigger_output_seq << " packets=" << c.queue_packets_before
      << " bytes=" << c.queue_bytes_before << " oldest=" << c.queue_oldest_ms
      << " packet_limit=" << c.queue_packet_limit << " byte_limit=" << c.queue_byte_limit
      << " sample=" << c.encoded_sample_bytes << " in_flight=" << c.in_flight
      << " gap=" << c.dequeue_gap_ms << " source=" << c.source_ms << " nv12=" << c.nv12_ms
      << " encode=" << c.encode_ms << " dropped=" << c.dropped_packets
      << " coalesced=" << c.coalesced_overflows << " skipped=" << c.skipped_until_keyframe
      << " reason=" << reset_reason_text(c.reset_reason) << " instance=" << c.encoder_instance
      << " emitted=" << c.resets_emitted << " overflows=" << c.overflow_count
      << " total_dropped=" << c.total_dropped_packets
      << " start=" << encoder_start_reason_text(c.encoder_start_reason);
  return out.str();
}

TEST(BuildResetDiagnostics, FillsEveryFieldFromTheCountersAndDisarms) {
  ResetCounters counters = armed_counters();
  const auto built = build_reset_diagnostics(counters, 124, 1'700'000'000'000,
                                             kArmedAt + std::chrono::seconds(2) + nanoseconds(500));
  ASSERT_TRUE(built.has_value());
  ResetDiagnostics expected = sample_diagnostics();
  expected.resync_wait_ms = (2.0 + 500.0 / 1e9) * 1000.0;
  EXPECT_EQ(*built, expected);

  // Only the two fields change: disarmed, one more record emitted.
  ResetCounters after = armed_counters();
  after.armed_at.reset();
  after.resets_emitted = 2;
  EXPECT_EQ(describe(counters), describe(after));
}

TEST(BuildResetDiagnostics, NothingPendingGivesNothingAndChangesNothing) {
  ResetCounters counters = armed_counters();
  counters.armed_at.reset();
  const std::string before = describe(counters);
  EXPECT_FALSE(build_reset_diagnostics(counters, 5, 6, kArmedAt).has_value());
  EXPECT_EQ(describe(counters), before);
}

TEST(BuildResetDiagnostics, OneRecordPerTriggerNumberedFromOne) {
  ResetCounters counters;
  counters.armed_at = kArmedAt;
  const auto first = build_reset_diagnostics(counters, 0, 0, kArmedAt);
  const auto again = build_reset_diagnostics(counters, 1, 0, kArmedAt + milliseconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->reset_id, 1u);
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(counters.resets_emitted, 1u);

  for (std::uint64_t id = 2; id <= 4; ++id) {
    counters.armed_at = kArmedAt + milliseconds(id);
    const auto next = build_reset_diagnostics(counters, id, 0, kArmedAt + milliseconds(100));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->reset_id, id);
    EXPECT_EQ(next->resync_wait_ms, static_cast<double>(100 - id));
    EXPECT_EQ(next->version, 1);
    EXPECT_EQ(next->packet_sequence, 1u);
  }
}

TEST(BuildResetDiagnostics, ResyncWaitIsZeroWhenTheInstantIsNotLater) {
  for (const auto now : {kArmedAt, kArmedAt - nanoseconds(1), kArmedAt - std::chrono::hours(500)}) {
    ResetCounters counters;
    counters.armed_at = kArmedAt;
    const auto built = build_reset_diagnostics(counters, 0, 0, now);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->resync_wait_ms, 0.0);
    EXPECT_FALSE(std::signbit(built->resync_wait_ms));
  }
}

TEST(BuildResetDiagnostics, ExtremeTimingsAreClampedIntoTheReadRange) {
  struct Case {
    double counter;
    double built;
  };
  const Case cases[] = {
      {kNaN, 0.0},
      {-kNaN, 0.0},
      {kInf, kMaxTimingMs},
      {-kInf, 0.0},
      {-0.0, 0.0},
      {-1.0, 0.0},
      {-5e-324, 0.0},
      {5e-324, 5e-324},
      {1e300, kMaxTimingMs},
      {86'400'000.5, kMaxTimingMs},
      {86'400'000.0, 86'400'000.0},
      {12.5, 12.5},
  };
  for (const Case& c : cases) {
    ResetCounters counters;
    counters.armed_at = kArmedAt;
    counters.queue_oldest_ms = counters.dequeue_gap_ms = c.counter;
    counters.source_ms = counters.nv12_ms = counters.encode_ms = c.counter;
    const auto built = build_reset_diagnostics(counters, 0, 0, kArmedAt);
    ASSERT_TRUE(built.has_value());
    for (double ms : {built->queue_oldest_ms, built->dequeue_gap_ms, built->source_ms,
                      built->nv12_ms, built->encode_ms}) {
      EXPECT_EQ(ms, c.built) << json::format_double(c.counter);
      EXPECT_FALSE(std::signbit(ms)) << json::format_double(c.counter);
    }
  }
  // A reset that waited longer than a day.
  ResetCounters counters;
  counters.armed_at = kArmedAt;
  const auto built = build_reset_diagnostics(counters, 0, 0, kArmedAt + std::chrono::hours(240));
  EXPECT_EQ(built->resync_wait_ms, kMaxTimingMs);
}

// Every record the builder can make passes our own reader and validator, in both written forms.
TEST(BuildResetDiagnostics, RandomAndExtremeCountersAlwaysGiveReadableValidRecords) {
  std::mt19937_64 random(20240611);
  const double special_timings[] = {kNaN, -kNaN, kInf,         -kInf,  -0.0,   0.0,
                                    -1.0, 1e300, 86'400'000.5, 5e-324, -1e-300};
  const std::uint64_t special_counts[] = {0,      10'000, 10'001, 134'217'729, kMaxSafeInteger + 1,
                                          kU64Max};
  const auto timing = [&] {
    switch (random() % 3) {
      case 0:
        return special_timings[random() % std::size(special_timings)];
      case 1:
        return std::bit_cast<double>(random());  // any bit pattern, NaNs included
      default:
        return std::uniform_real_distribution<double>(0.0, 1e5)(random);
    }
  };
  const auto count = [&] {
    return random() % 2 ? special_counts[random() % std::size(special_counts)] : random();
  };
  for (int i = 0; i < 2000; ++i) {
    ResetCounters c;
    c.armed_at = kArmedAt;
    c.trigger_output_seq = count(), c.queue_packets_before = count(),
    c.queue_bytes_before = count(), c.queue_oldest_ms = timing(), c.queue_packet_limit = count(),
    c.queue_byte_limit = count(), c.encoded_sample_bytes = count(), c.in_flight = count(),
    c.dequeue_gap_ms = timing(), c.source_ms = timing(), c.nv12_ms = timing(),
    c.encode_ms = timing(), c.dropped_packets = count(), c.coalesced_overflows = count(),
    c.skipped_until_keyframe = count(), c.encoder_instance = count(), c.resets_emitted = count(),
    c.overflow_count = count(), c.total_dropped_packets = count();
    c.reset_reason = static_cast<ResetReason>(random() % 4);
    c.encoder_start_reason = static_cast<EncoderStartReason>(random() % 6);
    const auto offset = nanoseconds(static_cast<std::int64_t>(random() % (1ULL << 50)) -
                                    static_cast<std::int64_t>(1ULL << 49));
    const auto built = build_reset_diagnostics(c, count(), count(), kArmedAt + offset);
    ASSERT_TRUE(built.has_value());
    ASSERT_FALSE(reset_diagnostics_out_of_range(built, true))
        << serialize_reset_diagnostics(*built);

    const auto text = reset_diagnostics_text(*built);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("null"), std::string::npos) << *text;
    EXPECT_EQ(text->find(":-"), std::string::npos) << *text;
    const auto from_text = deserialize_reset_diagnostics(*text);
    ASSERT_TRUE(from_text.has_value()) << *text << ": " << from_text.error();
    EXPECT_EQ(**from_text, *built) << *text;

    const auto value = reset_diagnostics_to_json_value(*built);
    ASSERT_TRUE(value.has_value());
    const auto from_map = deserialize_reset_diagnostics(json::write(*value));
    ASSERT_TRUE(from_map.has_value()) << from_map.error();
    EXPECT_EQ(**from_map, *built);
  }
}

TEST(DiagnosticsWriter, StandardErrorFormKeepsDeclarationOrder) {
  const std::string text = serialize_reset_diagnostics(sample_diagnostics());
  EXPECT_EQ(text, kSampleStandardErrorForm);
  EXPECT_TRUE(text.starts_with(R"({"version":1,"encoderInstance":)"));
  EXPECT_TRUE(text.ends_with(R"("encodeMs":12.5})"));
  EXPECT_EQ(reset_diagnostics_text(sample_diagnostics()), text);
}

TEST(DiagnosticsWriter, MapFormKeepsByteOrder) {
  const auto value = reset_diagnostics_to_json_value(sample_diagnostics());
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->is_object());
  EXPECT_EQ(value->size(), 26u);
  const std::string text = json::write(*value);
  EXPECT_EQ(text, kSampleMapForm);
  EXPECT_TRUE(text.starts_with(R"({"coalescedOverflows":)"));
  EXPECT_TRUE(text.ends_with(R"("version":1})"));

  // Inside a packet header assembled as a map.
  nlohmann::json header = {{"reset", true}, {"width", 2}};
  header["diagnostics"] = *value;
  EXPECT_EQ(json::write(header),
            R"({"diagnostics":)" + std::string(kSampleMapForm) + R"(,"reset":true,"width":2})");
}

TEST(DiagnosticsWriter, NonFiniteTimingsAreWrittenAsNullAndDoNotReadBack) {
  ResetDiagnostics d = sample_diagnostics();
  d.encode_ms = kNaN;
  d.source_ms = -kInf;
  const std::string text = serialize_reset_diagnostics(d);
  EXPECT_TRUE(text.ends_with(R"("sourceMs":null,"nv12Ms":2.0,"encodeMs":null})")) << text;
  EXPECT_FALSE(deserialize_reset_diagnostics(text).has_value());
  const auto value = reset_diagnostics_to_json_value(d);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(json::write(*value).starts_with(R"({"coalescedOverflows":1,"dequeueGapMs":33.25,)"
                                              R"("droppedPackets":8,"encodeMs":null,)"));
}

TEST(DiagnosticsWriter, LastResetReasonIsItsTextOrNull) {
  const std::pair<std::optional<ResetReason>, std::string> cases[] = {
      {std::nullopt, R"({"lastResetReason":null,"x":1})"},
      {ResetReason::encoder_start, R"({"lastResetReason":"encoder-start","x":1})"},
      {ResetReason::queue_packet_limit, R"({"lastResetReason":"queue-packet-limit","x":1})"},
      {ResetReason::queue_byte_limit, R"({"lastResetReason":"queue-byte-limit","x":1})"},
      {ResetReason::queue_both_limits, R"({"lastResetReason":"queue-both-limits","x":1})"},
  };
  for (const auto& [reason, text] : cases) {
    nlohmann::json object = {{"x", 1}, {"lastResetReason", "stale"}};
    write_last_reset_reason(object, reason);
    EXPECT_EQ(json::write(object), text);
  }
}

TEST(VideoHeaderWriter, DeclarationOrderWithAbsentMembersLeftOut) {
  VideoHeader header = base_header_value();
  header.reset = false;
  EXPECT_EQ(write_video_header_record(header),
            R"({"reset":false,"codec":"hvc1.1.6.L93.B0","width":1920,"height":1080,"fps":30,)"
            R"("bitrate":8000000,"hardware":true})");

  header.reset = true;
  header.keyframe = true;
  header.media_epoch = 1'700'000'000'000;
  EXPECT_EQ(write_video_header_record(header),
            R"({"reset":true,"keyframe":true,"codec":"hvc1.1.6.L93.B0","width":1920,)"
            R"("height":1080,"fps":30,"bitrate":8000000,"hardware":true,)"
            R"("mediaEpoch":1700000000000})");

  header.diagnostics = sample_diagnostics();
  const std::string with_diagnostics = write_video_header_record(header);
  EXPECT_TRUE(with_diagnostics.ends_with(R"("mediaEpoch":1700000000000,"diagnostics":)" +
                                         std::string(kSampleStandardErrorForm) + "}"))
      << with_diagnostics;
}

TEST(VideoHeaderWriter, WrittenHeadersReadBack) {
  VideoHeader header = base_header_value();
  header.codec = "hvc1.\"quoted\"\\\n";
  for (int variant = 0; variant < 4; ++variant) {
    header.keyframe = variant & 1 ? std::optional<bool>(false) : std::nullopt;
    header.media_epoch = variant & 2 ? std::optional<std::uint64_t>(kU64Max) : std::nullopt;
    header.diagnostics = variant == 3 ? std::optional(sample_diagnostics()) : std::nullopt;
    const std::string text = write_video_header_record(header);
    const auto read = deserialize_video_header(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, header) << text;
  }
}

}  // namespace
}  // namespace orvo::hevc_engine
