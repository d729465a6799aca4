/*
 * Checks the bytes and the refusals of the node's hello and heartbeat frames, and the signature
 * that binds a heartbeat to its envelope header. Encodings are compared with protoc's raw decoding
 * and signatures with the openssl command line, so the code under test is not its own reference.
 * The builder functions return frames the encoders accept, and the table tests change a fresh copy
 * per case, so a refusal comes from that one edit. The last test follows the whole sending order:
 * encode unsigned, fit to the frame cap, sign, then wrap in the envelope.
 */
#include "gamehost/protocol/control/node_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "support/ed25519_cli.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

// The instant has a part below one second (123 ms), so an encoding cut to whole seconds would not
// match the expected 1714557600123.
const Time kNow = FromUnixMilli(1714557600123);

// A hello that encodes without error. The capabilities are deliberately out of order, and the
// digests and nonce are filled with different bytes (1, 2, 3), so a swapped field shows up in the
// decoded text.
NodeControlHello helloFrame() {
  NodeControlHello h;
  h.InstallationIdentityDigest.fill(1);
  h.OSFamily = "WINDOWS";
  h.OSRelease = "10.0.22631";
  h.Architecture = "amd64";
  h.NodeVersion = "1.4.0";
  h.AdapterProtocol = {1, 2};
  h.Capabilities = {"B", "A"};
  h.HostKeyFingerprint.fill(2);
  h.LastCommandWatermark = 7;
  h.LastOccurrenceWatermark = 0;
  h.NodeTime = kNow;
  h.SessionNonce.assign(32, 3);
  h.CumulativeCommandACK = 6;
  h.LastTerminalSequence = 5;
  h.LastFenceWatermark = 4;
  h.TunnelUDPPort = 0;
  return h;
}

std::string octal(std::uint8_t b, int n) { return test::ProtocOctalRun(b, n); }

// Pins two rules besides field order. Capabilities given as B, A go out sorted as A, B, and zero
// numbers are still written: fields 11 and 17 appear with value 0. Field 6 carries the proposed
// version 1.31, since neither A nor B raises the minor, while field 7 is the adapter's own 1.2.
TEST(NodeHello, EncodingMatchesProtoc) {
  auto bytes = MarshalNodeControlHello(helloFrame());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: \"" + octal(1, 32) +
                "\"\n2: \"WINDOWS\"\n3: \"10.0.22631\"\n4: \"amd64\"\n5: \"1.4.0\"\n"
                "6 {\n  1: 1\n  2: 31\n}\n7 {\n  1: 1\n  2: 2\n}\n8: \"A\"\n8: \"B\"\n9: \"" +
                octal(2, 32) +
                "\"\n10: 7\n11: 0\n12: 1714557600123\n13: \"" + octal(3, 32) +
                "\"\n14: 6\n15: 5\n16: 4\n17: 0\n");
}

// The proposed minor is the highest one reached, not that of the first or last capability:
// management alone gives 32, and adding workshop acquisition gives 33. A list without mod
// capabilities stays at 31.
TEST(NodeHello, ProposedMinor) {
  struct tc {
    std::vector<std::string> capabilities;
    std::uint32_t minor;
  };
  const std::vector<tc> cases = {
      {{"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1"}, 33},
      {{"MOD_DYNAMIC_COS_MIRROR_V1"}, 35},
      {{"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_CHECK_PROGRESS_V1"}, 34},
      {{"MOD_MANAGEMENT_V1"}, 32},
      {{"RELAY_POLICY_V1"}, 31},
  };
  for (const auto& c : cases) {
    NodeControlHello h = helloFrame();
    h.Capabilities = c.capabilities;
    EXPECT_EQ(h.protocolMinor(), c.minor);
  }
}

// Limits are tested on both sides where it matters: 64 bytes of capability pass and 65 fail, 128
// capabilities pass and 129 fail, ports 1024 and 65535 pass while 1023 and 65536 fail. Port 0 is
// the accepted value in helloFrame.
TEST(NodeHello, Refusals) {
  struct tc {
    std::string name;
    std::function<void(NodeControlHello&)> edit;
    bool ok;
  };
  std::vector<std::string> many;
  // Names run from CAP_1000 to CAP_1128, all distinct and well under 64 bytes, so the 129-entry
  // case can fail for its count alone. The 128-entry case drops the last name.
  for (int i = 0; i < 129; ++i) many.push_back("CAP_" + std::to_string(1000 + i));
  const std::vector<tc> cases = {
      {"duplicate capability", [](NodeControlHello& h) { h.Capabilities = {"A", "A"}; }, false},
      {"capability of 65 bytes", [](NodeControlHello& h) { h.Capabilities = {std::string(65, 'A')}; }, false},
      {"capability of 64 bytes", [](NodeControlHello& h) { h.Capabilities = {std::string(64, 'A')}; }, true},
      {"capability with a tab", [](NodeControlHello& h) { h.Capabilities = {"A\tB"}; }, false},
      {"empty capability", [](NodeControlHello& h) { h.Capabilities = {""}; }, false},
      {"no capabilities", [](NodeControlHello& h) { h.Capabilities.clear(); }, false},
      {"128 capabilities", [&](NodeControlHello& h) { h.Capabilities.assign(many.begin(), many.end() - 1); }, true},
      {"129 capabilities", [&](NodeControlHello& h) { h.Capabilities = many; }, false},
      {"port 1024", [](NodeControlHello& h) { h.TunnelUDPPort = 1024; }, true},
      {"port 65535", [](NodeControlHello& h) { h.TunnelUDPPort = 65535; }, true},
      {"port 1023", [](NodeControlHello& h) { h.TunnelUDPPort = 1023; }, false},
      {"port 65536", [](NodeControlHello& h) { h.TunnelUDPPort = 65536; }, false},
      {"nonce of 31 bytes", [](NodeControlHello& h) { h.SessionNonce.resize(31); }, false},
      {"os family of 33 bytes", [](NodeControlHello& h) { h.OSFamily = std::string(33, 'W'); }, false},
      {"os release of 64 bytes", [](NodeControlHello& h) { h.OSRelease = std::string(64, '1'); }, true},
      {"os release with DEL", [](NodeControlHello& h) { h.OSRelease = "10\x7f"; }, false},
      {"empty architecture", [](NodeControlHello& h) { h.Architecture.clear(); }, false},
      {"zero installation digest", [](NodeControlHello& h) { h.InstallationIdentityDigest = {}; }, false},
      {"zero host key fingerprint", [](NodeControlHello& h) { h.HostKeyFingerprint = {}; }, false},
      {"adapter major 0", [](NodeControlHello& h) { h.AdapterProtocol.Major = 0; }, false},
      {"zero node time", [](NodeControlHello& h) { h.NodeTime = Time{}; }, false},
  };
  for (const auto& c : cases) {
    NodeControlHello h = helloFrame();
    c.edit(h);
    auto got = MarshalNodeControlHello(h);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << c.name;
    }
  }
}

// A volume whose encoding is its digest as field 1, so the expected text shows which volume was
// written and where. A non-empty err makes the encoding fail instead.
struct fakeVolume : HeartbeatStorageVolume {
  std::string digest;
  Error err;
  fakeVolume(std::string d, Error e = {}) : digest(std::move(d)), err(std::move(e)) {}
  std::string_view Digest() const override { return digest; }
  Result<ControlBytes> MarshalVolume() const override {
    // The error is handed on unwrapped, which lets the refusal table check that the heartbeat
    // returns this very error and not ErrInvalidControlFrame.
    if (err) return Fail(err);
    ControlBytes out;
    appendControlBytes(out, 1, digest);
    return out;
  }
};

// Encodes to the two bytes 08 09, field 1 with value 9. The time is a parameter because the
// heartbeat compares it with its own ObservedAt.
struct fakeBudget : HeartbeatMemoryBudget {
  Time at;
  explicit fakeBudget(Time t) : at(t) {}
  Time ObservedAt() const override { return at; }
  Result<ControlBytes> Marshal() const override {
    ControlBytes out;
    appendControlVarint(out, 1, 9);
    return out;
  }
};

// With fail set it returns an error of its own, which the heartbeat must replace by
// ErrInvalidControlFrame, unlike a volume's error.
struct fakeRelay : HeartbeatRelayPolicyState {
  std::string document;
  bool fail = false;
  Result<std::string> MarshalRelayPolicyState() const override {
    if (fail) return Fail(Error::New("invalid relay policy observation"));
    return document;
  }
};

// An accepted heartbeat with small numbers that leave room to cross a limit by one: 8 allocatable
// of 16 physical bytes, 40 available and 10 reserved of 100 in storage. The allocated limit of 99
// exceeds physical memory on purpose, as that value is not held to any bound.
NodeHeartbeat heartbeatFrame() {
  NodeHeartbeat h;
  h.HostRevision = 12;
  h.PhysicalMemoryBytes = 16;
  h.AllocatableMemoryBytes = 8;
  h.AllocatedMemoryLimitBytes = 99;
  h.LogicalCPUCount = 4;
  h.StorageTotalBytes = 100;
  h.StorageAvailableBytes = 40;
  h.StorageReserveBytes = 10;
  h.ObservedAt = kNow;
  h.ActiveJobs = {{"job-1", "cmd-1", "RUNNING", 50, "DOWNLOADING"}};
  return h;
}

// Two passes over the optional parts: first volumes alone, in the order given, then budget and
// relay policy without volumes. Absent parts leave no empty field behind.
TEST(NodeHeartbeat, EncodingMatchesProtoc) {
  NodeHeartbeat h = heartbeatFrame();
  h.StorageVolumes = {std::make_shared<fakeVolume>("v1"), std::make_shared<fakeVolume>("v2")};
  auto bytes = MarshalNodeHeartbeatUnsigned(h);
  ASSERT_TRUE(bytes);
  // Without budget and relay policy the payload ends with the volumes.
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 12\n3 {\n  1: 16\n  2: 8\n  3: 99\n  4: 4\n  5: 100\n  6: 40\n  7: 10\n}\n"
            "4 {\n  1: \"job-1\"\n  2: \"cmd-1\"\n  3: \"RUNNING\"\n  4: 50\n  5: \"DOWNLOADING\"\n}\n"
            "7: 1714557600123\n9 {\n  1: \"v1\"\n}\n9 {\n  1: \"v2\"\n}\n");

  auto relay = std::make_shared<fakeRelay>();
  relay->document = "{}";
  // The volumes are cleared so that the budget, field 10, directly follows field 7 in the expected
  // ending.
  h.StorageVolumes.clear();
  h.RuntimeMemoryBudget = std::make_shared<fakeBudget>(kNow);
  h.RelayPolicyState = relay;
  bytes = MarshalNodeHeartbeatUnsigned(h);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(test::ProtocDecodeRaw(*bytes).ends_with("7: 1714557600123\n10 {\n  1: 9\n}\n11: \"{}\"\n"));
}

TEST(NodeHeartbeat, Refusals) {
  // An error distinct from ErrInvalidControlFrame, so that passing it through can be told apart
  // from replacing it.
  const Error volumeErr = Error::New("INSTANCE_STORAGE_UNAVAILABLE");
  struct tc {
    std::string name;
    std::function<void(NodeHeartbeat&)> edit;
    Error want;  // empty: accepted
  };
  auto failingRelay = std::make_shared<fakeRelay>();
  failingRelay->fail = true;
  // Some cases fix less obvious rules. The 64 jobs are copies of one job and are accepted, so
  // repeated job IDs are no ground for refusal, whereas a repeated volume digest is. A budget
  // observed 1 ms before the heartbeat is refused, while the encoding test above shows an equal
  // time accepted.
  const std::vector<tc> cases = {
      {"reserve 0", [](NodeHeartbeat& h) { h.StorageReserveBytes = 0; }, ErrInvalidControlFrame},
      {"reserve above total", [](NodeHeartbeat& h) { h.StorageReserveBytes = 101; }, ErrInvalidControlFrame},
      {"available above total", [](NodeHeartbeat& h) { h.StorageAvailableBytes = 101; }, ErrInvalidControlFrame},
      {"allocatable above physical", [](NodeHeartbeat& h) { h.AllocatableMemoryBytes = 17; }, ErrInvalidControlFrame},
      {"no cpu", [](NodeHeartbeat& h) { h.LogicalCPUCount = 0; }, ErrInvalidControlFrame},
      {"no observation time", [](NodeHeartbeat& h) { h.ObservedAt = Time{}; }, ErrInvalidControlFrame},
      {"allocated limit unchecked", [](NodeHeartbeat& h) { h.AllocatedMemoryLimitBytes = ~0ull; }, {}},
      {"job stopping", [](NodeHeartbeat& h) { h.ActiveJobs[0].State = "STOPPING"; }, ErrInvalidControlFrame},
      {"job progress 101", [](NodeHeartbeat& h) { h.ActiveJobs[0].Progress = 101; }, ErrInvalidControlFrame},
      {"job key lower case", [](NodeHeartbeat& h) { h.ActiveJobs[0].CheckpointKey = "downloading"; },
       ErrInvalidControlFrame},
      {"job id unstable", [](NodeHeartbeat& h) { h.ActiveJobs[0].JobID = "_job"; }, ErrInvalidControlFrame},
      {"65 jobs", [](NodeHeartbeat& h) { h.ActiveJobs.resize(65, h.ActiveJobs[0]); }, ErrInvalidControlFrame},
      {"64 jobs", [](NodeHeartbeat& h) { h.ActiveJobs.resize(64, h.ActiveJobs[0]); }, {}},
      {"duplicate volume digest",
       [](NodeHeartbeat& h) {
         // Two separate objects with the same digest: duplicates are recognised by digest, not by
         // pointer.
         h.StorageVolumes = {std::make_shared<fakeVolume>("v"), std::make_shared<fakeVolume>("v")};
       },
       ErrInvalidControlFrame},
      {"volume error passes through",
       [&](NodeHeartbeat& h) { h.StorageVolumes = {std::make_shared<fakeVolume>("v", volumeErr)}; }, volumeErr},
      {"budget a millisecond early",
       [](NodeHeartbeat& h) { h.RuntimeMemoryBudget = std::make_shared<fakeBudget>(kNow - 1ms); },
       ErrInvalidControlFrame},
      {"relay policy refused", [&](NodeHeartbeat& h) { h.RelayPolicyState = failingRelay; }, ErrInvalidControlFrame},
  };
  for (const auto& c : cases) {
    NodeHeartbeat h = heartbeatFrame();
    c.edit(h);
    auto got = MarshalNodeHeartbeatUnsigned(h);
    // An empty Error converts to false and marks a case that must be accepted, so there is no
    // error to compare.
    if (!c.want) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only after a
    // refusal.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
}

// A header with a distinct value in nearly every field, so a mix-up in the signing input is
// visible. The kind has to be the heartbeat's, since SignNodeHeartbeat refuses others.
ControlEnvelope heartbeatEnvelope() {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 31;
  e.Kind = ControlFrameNodeHeartbeat;
  e.HostID = "host-1";
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 8;
  e.CumulativeACK = 3;
  e.GapNACKs = {5};
  e.CredentialEpoch = 2;
  e.SentAt = kNow;
  return e;
}

TEST(NodeFrameSigning, SigningInputMatchesProtoc) {
  // The bytes 08 0c are themselves a message, field 1 with value 12. That is why protoc shows the
  // payload in field 13 as a nested block rather than a string.
  ControlBytes payload{0x08, 0x0c};
  ControlEnvelope e = heartbeatEnvelope();
  EXPECT_EQ(test::ProtocDecodeRaw(nodeFrameSigningInput(ByteView(payload), e)),
            "1: \"quillbrook.gamehost.control.node-frame.v1\"\n2: 1\n3: 31\n4: 3\n5: \"host-1\"\n"
            "6: \"node-1\"\n7: \"conn-1\"\n8: 8\n9: 3\n10: 5\n11: 2\n12: 1714557600123\n13 {\n  1: 12\n}\n");
  // A hello-like header with an empty connection still writes field 7.
  e.ConnectionID.clear();
  // The repeated field 10 disappears when there are no gaps, in contrast to the empty connection
  // string, which is still written.
  e.GapNACKs.clear();
  EXPECT_EQ(test::ProtocDecodeRaw(nodeFrameSigningInput(ByteView(payload), e)),
            "1: \"quillbrook.gamehost.control.node-frame.v1\"\n2: 1\n3: 31\n4: 3\n5: \"host-1\"\n"
            "6: \"node-1\"\n7: \"\"\n8: 8\n9: 3\n11: 2\n12: 1714557600123\n13 {\n  1: 12\n}\n");
}

// The signed payload must be the unsigned bytes untouched, with the signature field appended.
TEST(NodeFrameSigning, SignatureVerifiesWithOpenSSL) {
  test::CliEd25519Key key;
  auto unsignedPayload = MarshalNodeHeartbeatUnsigned(heartbeatFrame());
  ASSERT_TRUE(unsignedPayload);
  ControlEnvelope e = heartbeatEnvelope();
  auto keyBytes = key.SeedAndPublic();
  auto signedPayload = SignNodeHeartbeat(ByteView(*unsignedPayload), ByteView(keyBytes), e);
  ASSERT_TRUE(signedPayload) << signedPayload.error().Message();

  // 66 is one tag byte, one length byte and the 64 bytes of an Ed25519 signature.
  ASSERT_EQ(signedPayload->size(), unsignedPayload->size() + 66);
  EXPECT_TRUE(std::equal(unsignedPayload->begin(), unsignedPayload->end(), signedPayload->begin()));
  std::size_t tail = unsignedPayload->size();
  EXPECT_EQ((*signedPayload)[tail], 0x42);  // field 8, length-delimited
  EXPECT_EQ((*signedPayload)[tail + 1], 64);
  ByteView signature = ByteView(*signedPayload).subspan(tail + 2);

  // The input is built from the payload before signing, as the signature cannot cover itself. A
  // verifier has to take field 8 off first.
  auto input = nodeFrameSigningInput(ByteView(*unsignedPayload), e);
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), input, signature));
  // Deterministic Ed25519: openssl's own signature over the input is ours.
  EXPECT_EQ(key.Sign(input), std::vector<std::uint8_t>(signature.begin(), signature.end()));

  // The header is bound: another send time or sequence is another input.
  for (auto edit : std::vector<void (*)(ControlEnvelope&)>{
           [](ControlEnvelope& x) { x.SentAt += 1ms; }, [](ControlEnvelope& x) { x.Sequence += 1; }}) {
    // Works on a copy, so the sequence case does not also carry the changed send time.
    ControlEnvelope other = e;
    edit(other);
    auto moved = nodeFrameSigningInput(ByteView(*unsignedPayload), other);
    EXPECT_NE(moved, input);
    EXPECT_FALSE(test::CliEd25519Verify(key.PublicKey(), moved, signature));
  }
}

TEST(NodeFrameSigning, SignRefusals) {
  test::CliEd25519Key key;
  auto keyBytes = key.SeedAndPublic();
  ControlBytes payload{0x08, 0x01};
  ControlEnvelope e = heartbeatEnvelope();
  // The first 32 bytes are the seed alone. It would be enough to derive the key, but the 64-byte
  // form is required.
  ControlBytes shortKey(keyBytes.begin(), keyBytes.begin() + 32);
  EXPECT_FALSE(SignNodeHeartbeat(ByteView(payload), ByteView(shortKey), e));
  ControlEnvelope snapshot = e;
  // Key and payload are the accepted ones here, so the frame kind alone causes the refusal.
  snapshot.Kind = ControlFrameActualStateSnapshot;
  EXPECT_FALSE(SignNodeHeartbeat(ByteView(payload), ByteView(keyBytes), snapshot));
  EXPECT_FALSE(SignNodeHeartbeat({}, ByteView(keyBytes), e));
  // A key whose public half belongs to another seed is refused.
  ControlBytes spliced = keyBytes;
  // Byte 40 lies in the public half, bytes 32 to 63, so the seed stays intact and the two halves
  // no longer agree.
  spliced[40] ^= 1;
  EXPECT_FALSE(SignNodeHeartbeat(ByteView(payload), ByteView(spliced), e));
}

TEST(NodeFrameSigning, WithoutHeartbeatField) {
  // Mixes varint, length-delimited and fixed 32-bit fields, so the scan has to step over each of
  // these sizes correctly. Field 9 occurs twice with another field between, which shows that
  // removal does not stop at the first match.
  ControlBytes p;
  wire::AppendVarintField(p, 1, 1);
  wire::AppendStringField(p, 9, "a");
  wire::AppendFixed32Field(p, 5, 7);
  wire::AppendStringField(p, 9, "b");
  wire::AppendVarintField(p, 7, 2);
  auto got = withoutStorageVolumeHeartbeat(ByteView(p));
  ASSERT_TRUE(got);
  EXPECT_EQ(test::ProtocDecodeRaw(*got), "1: 1\n5: 0x00000007\n7: 2\n");
  auto empty = withoutHeartbeatField({}, 9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 0x4a is the tag of field 9, length-delimited (9 * 8 + 2 = 74). It announces 5 bytes and 1
  // follows, so the payload is refused even though the broken field is the one to be removed.
  ControlBytes bad{0x4a, 0x05, 'a'};
  EXPECT_TRUE(Is(withoutHeartbeatField(ByteView(bad), 9).error(), ErrInvalidControlFrame));
}

// A relay policy document of the largest size its encoder allows cannot
// travel inside a heartbeat: the heartbeat goes without it, signed over what
// is sent.
TEST(NodeFrameSigning, MaximalRelayPolicyDocumentIsLeftOut) {
  test::CliEd25519Key key;
  auto keyBytes = key.SeedAndPublic();
  auto relay = std::make_shared<fakeRelay>();
  // The JSON around the run of p takes 12 bytes, 10 before and 2 after, which brings the document
  // to exactly 262144.
  relay->document = "{\"peers\":\"" + std::string(262144 - 12, 'p') + "\"}";
  ASSERT_EQ(relay->document.size(), 262144u);
  NodeHeartbeat h = heartbeatFrame();
  h.RelayPolicyState = relay;
  auto unsignedPayload = MarshalNodeHeartbeatUnsigned(h);
  ASSERT_TRUE(unsignedPayload);

  ControlEnvelope e = heartbeatEnvelope();
  auto fitted = fitHeartbeatToFrame(ByteView(*unsignedPayload), e);
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(fitted->relayPolicyDropped);
  // Encoding the same heartbeat again with no relay policy must give the fitted payload byte for
  // byte, so a receiver cannot tell a dropped policy from an absent one.
  h.RelayPolicyState.reset();
  EXPECT_EQ(fitted->Payload, *MarshalNodeHeartbeatUnsigned(h));

  auto signedPayload = SignNodeHeartbeat(ByteView(fitted->Payload), ByteView(keyBytes), e);
  ASSERT_TRUE(signedPayload);
  // The payload enters the envelope after signing. The check below still verifies with it set,
  // since the signing input takes the payload from its own argument.
  e.Payload = *signedPayload;
  auto frame = MarshalControlEnvelope(e);
  ASSERT_TRUE(frame);
  ByteView sig = ByteView(*signedPayload).subspan(fitted->Payload.size() + 2);
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), nodeFrameSigningInput(ByteView(fitted->Payload), e), sig));

  // A document that still fits, up to the last byte, stays.
  ControlEnvelope header = heartbeatEnvelope();
  // Measures the header's cost by encoding the envelope with an empty payload.
  auto emptyFrame = MarshalControlEnvelope(header);
  ASSERT_TRUE(emptyFrame);
  h.RelayPolicyState = relay;
  auto small = std::make_shared<fakeRelay>();
  // Payload = base + field 11 (tag 1 byte, length 3 bytes, document); signed adds 66;
  // frame = header - 1 + length prefix (3 bytes) + payload.
  auto base = *MarshalNodeHeartbeatUnsigned(heartbeatFrame());
  // The empty frame already counts one byte for a payload length of 0. That byte is taken off and
  // 3 are put in, the size of a length from 16384 to 2097151. The last 4 bytes are the tag and
  // length of field 11, so the sum holds while document and payload both stay in that range.
  std::size_t room = MaximumControlFrameBytes - (emptyFrame->size() - 1 + 3) - 66 - base.size() - 4;
  small->document = std::string(room, 'x');
  h.RelayPolicyState = small;
  auto fullPayload = MarshalNodeHeartbeatUnsigned(h);
  ASSERT_TRUE(fullPayload);
  auto kept = fitHeartbeatToFrame(ByteView(*fullPayload), header);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->relayPolicyDropped);
  header.Payload = *SignNodeHeartbeat(ByteView(kept->Payload), ByteView(keyBytes), header);
  auto fullFrame = MarshalControlEnvelope(header);
  ASSERT_TRUE(fullFrame);
  // Equality proves the case sits on the limit itself: a frame of exactly the maximum size keeps
  // its policy.
  EXPECT_EQ(fullFrame->size(), MaximumControlFrameBytes);
}

}  // namespace
}  // namespace qb::gamehost
