/*
 * Checks the codec, the client call and the server over in-memory pipes, with python3-msgpack as
 * an independent judge of the bytes. Pack builds what a peer sends from JSON, and Unpack turns
 * what the codec wrote back into JSON for comparison. One pipe end goes to the codec while the
 * test plays the peer on the other, from a thread where both sides have to move at once. Many
 * cases put extra bytes behind a message and then look for them on the stream, to show that
 * exactly one message was consumed.
 */
#include "rpccodec/rpccodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/strings.h"

namespace rpccodec {
namespace {

using nlohmann::json;

// Returns the command's standard output, or an empty string if it could not be started. The exit
// status is not looked at, so a failing tool shows up as missing or short output.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Tool() { return std::string(TRESK_SOURCE_DIR) + "/src/rpccodec/testdata/msgpack_tool.py"; }

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// Packs a JSON list of values with python3-msgpack.
std::string Pack(const std::vector<json>& values) {
  std::string hex(base::TrimSpace(Run("/usr/bin/python3 " + Tool() + " pack " + ShellQuote(json(values).dump()))));
  std::string out;
  // Turns each pair of hex digits into a byte, so "82a3" gives 0x82 0xa3. Testing i + 1 keeps
  // empty output or a lone last digit from being read as a pair.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Unpacks bytes with python3-msgpack.
json Unpack(const std::string& bytes) {
  // The result holds the decoded "values" and, in "rest", what was left over. Empty output from
  // the tool makes json::parse throw.
  return json::parse(Run("/usr/bin/python3 " + Tool() + " unpack " + base::HexEncode(bytes)));
}

// Writes a map as a list of pairs under "$map". A plain JSON object would sort its keys, whereas
// the list keeps their order, so comparing with it also checks the order of the keys on the wire.
json M(std::vector<std::pair<std::string, json>> pairs) {
  json arr = json::array();
  for (auto& [k, v] : pairs) arr.push_back(json::array({k, v}));
  return json{{"$map", arr}};
}

// The fields are not declared in alphabetical order, so the expected order Capability, Message,
// Meta, Severity can only come from sorting.
struct ConnectRequest {
  std::string Capability;
  std::map<std::string, std::string> Meta;
  std::string Severity;
  std::string Message;
  CODEC_FIELDS(ConnectRequest, CODEC_F(Capability), CODEC_F(Meta), CODEC_F(Severity), CODEC_F(Message))
};
struct ConnectResponse {
  bool Success = false;
  CODEC_FIELDS(ConnectResponse, CODEC_F(Success))
};

// Does a single Read on purpose: a caller that finds the whole request in the result knows it
// arrived in one piece. A failed read gives an empty string.
std::string ReadSome(net::Conn& c) {
  char buf[65536];
  auto r = c.Read(buf, sizeof buf);
  return r.ok() ? std::string(buf, *r) : std::string();
}

// Returns only when a read fails, so the other end must have closed its writing side first or this
// waits forever.
std::string ReadAllAfterClose(net::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = c.Read(buf, sizeof buf);
    if (!r.ok()) return out;
    out.append(buf, *r);
  }
}

TEST(RPCCodec, CallLeavesInOneFlushWithSortedHeaderAndBody) {
  auto p = net::Pipe();
  ASSERT_TRUE(p.ok());
  auto [a, b] = *p;
  std::string got;
  // The init-capture copies b because C++17 lambdas cannot capture a structured binding by name.
  std::thread broker([&, b = b] {
    got = ReadSome(*b);
    (void)b->Write(Pack({M({{"Error", ""}, {"Seq", 99}, {"ServiceMethod", "Provider.Connect"}}), {{"Success", true}}}));
  });
  auto c = NewCodec(true, true, a);
  ConnectRequest req{"credential-provider", {{"k", "v"}}, "warn", "hello"};
  ConnectResponse resp;
  base::Error err = CallWithCodec(*c, "Provider.Connect", req, &resp);
  // Joining comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // joinable thread ends the process. It also makes got safe to read here.
  broker.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(resp.Success);  // a reply with another Seq is still this call's reply

  json v = Unpack(got);
  ASSERT_EQ(v["rest"], 0) << v.dump();
  ASSERT_EQ(v["values"].size(), 2u) << v.dump();
  auto hdr = v["values"][0]["$map"];
  ASSERT_EQ(hdr.size(), 2u);
  EXPECT_EQ(hdr[0][0], "Seq");
  EXPECT_GE(hdr[0][1].get<uint64_t>(), 1u);
  EXPECT_EQ(hdr[1], json::array({"ServiceMethod", "Provider.Connect"}));
  EXPECT_EQ(v["values"][1], M({{"Capability", "credential-provider"},
                              {"Message", "hello"},
                              {"Meta", M({{"k", "v"}})},
                              {"Severity", "warn"}}));
  // The header is the fixed form: 82 a3 "Seq" <seq> ad "ServiceMethod" b0 "Provider.Connect".
  uint64_t seq = hdr[0][1].get<uint64_t>();
  // Numbers below 128 take a single byte, which the expected string relies on. The counter is
  // shared by the whole process, so the value depends on the calls made earlier.
  if (seq < 128) {
    std::string want = std::string("\x82\xa3Seq", 5) + char(seq) + "\xad" "ServiceMethod" "\xb0" "Provider.Connect";
    EXPECT_EQ(base::HexEncode(got.substr(0, want.size())), base::HexEncode(want));
  }
}

TEST(RPCCodec, ErrorRepliesLeaveTheStreamAfterTheBody) {
  struct Case {
    std::string name;
    std::string reply;  // bytes the broker sends
    std::string want;   // the call's error text
    std::string rest;   // bytes left on the stream after the call
  };
  // The third case cuts the body after four bytes, in the middle of its "Success" key, so skipping
  // the body fails as well and the call reports both errors.
  std::string hdr = Pack({M({{"Error", "invalid capability"}, {"Seq", 5}, {"ServiceMethod", "Provider.Connect"}})});
  std::string body = Pack({json{{"Success", false}}});
  std::vector<Case> cases = {
      {"empty body", hdr + Pack({json::object()}) + "NEXT", "invalid capability", "NEXT"},
      {"record body", hdr + body + "XY", "invalid capability", "XY"},
      {"truncated body", hdr + body.substr(0, 4), "2 errors occurred:\n\t* invalid capability\n\t* EOF\n\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = net::Pipe();
    ASSERT_TRUE(p.ok());
    auto [a, b] = *p;
    std::thread broker([&, b = b] {
      ReadSome(*b);
      (void)b->Write(tc.reply);
      b->CloseWrite();
    });
    // Reads are unbuffered, since a read-ahead buffer would swallow the bytes that the last check
    // expects to find on the connection.
    auto c = NewCodec(false, true, a);
    ConnectResponse resp;
    // Set to true because the record body carries false: if the skipped body were decoded into
    // resp, the flag would change.
    resp.Success = true;
    base::Error err = CallWithCodec(*c, "Provider.Connect", ConnectRequest{"x", {}, "", ""}, &resp);
    broker.join();
    ASSERT_TRUE(err);
    std::string text = err.Message();
    if (tc.name == "truncated body") {
      // The decoder words the cut differently from a plain EOF; the list form and the order hold.
      EXPECT_EQ(text.rfind("2 errors occurred:\n\t* invalid capability\n\t* ", 0), 0u) << text;
    } else {
      EXPECT_EQ(text, tc.want);
      EXPECT_TRUE(resp.Success) << "the body must not reach the caller's record";
    }
    EXPECT_EQ(ReadAllAfterClose(*a), tc.rest);
  }
}

// A name that cannot be resolved is both answered and returned by ServeRequest. An error from the
// method itself, such as "invalid capability", appears only in the reply, and ServeRequest returns
// success.
TEST(RPCCodec, ServerAnswersEachRequestKind) {
  struct Case {
    std::string method;
    json body;
    json want_error;  // reply header Error
    json want_body;
    std::string serve_err;  // ServeRequest's result ("" = none)
  };
  std::vector<Case> cases = {
      {"Provider", json::object(), "rpc: service/method request ill-formed: Provider", json{{"$map", json::array()}},
       "rpc: service/method request ill-formed: Provider"},
      {"Nope.Connect", json::object(), "rpc: can't find service Nope.Connect", json{{"$map", json::array()}},
       "rpc: can't find service Nope.Connect"},
      {"Provider.Nope", json::object(), "rpc: can't find method Provider.Nope", json{{"$map", json::array()}},
       "rpc: can't find method Provider.Nope"},
      {"Provider.Connect", {{"Capability", "credential-provider"}, {"Unknown", 3}}, "", M({{"Success", true}}), ""},
      {"Provider.Connect", {{"Capability", "other"}}, "invalid capability", json{{"$map", json::array()}}, ""},
  };
  Server server;
  server.Register<ConnectRequest, ConnectResponse>(
      "Provider.Connect", [](const ConnectRequest& req, ConnectResponse* resp) -> base::Error {
        if (req.Capability != "credential-provider") return base::New("invalid capability");
        resp->Success = true;
        return {};
      });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    auto p = net::Pipe();
    ASSERT_TRUE(p.ok());
    auto [a, b] = *p;
    // The trailer goes out together with the request, so a codec that read ahead would have the
    // chance to take it.
    ASSERT_TRUE(b->Write(Pack({M({{"Seq", 7}, {"ServiceMethod", tc.method}}), tc.body}) + "TRAILER").ok());
    auto c = NewCodec(false, false, a);
    base::Error err = server.ServeRequest(*c);
    EXPECT_EQ(err ? err.Message() : "", tc.serve_err);
    // Nothing after the request was taken from the stream.
    char buf[7];
    ASSERT_TRUE(base::ReadFull(*a, buf, 7).ok());
    EXPECT_EQ(std::string(buf, 7), "TRAILER");
    // Ends the stream so that ReadAllAfterClose on the other side can return; the reply already
    // written is still delivered.
    a->Close();
    json v = Unpack(ReadAllAfterClose(*b));
    ASSERT_EQ(v["values"].size(), 2u) << v.dump();
    // Seq 7 and the method name must come back unchanged, even for a name the server does not
    // know.
    EXPECT_EQ(v["values"][0], M({{"Error", tc.want_error}, {"Seq", 7}, {"ServiceMethod", tc.method}}));
    EXPECT_EQ(v["values"][1], tc.want_body);
  }
}

TEST(RPCCodec, ServerEndsOnEndOfStreamAndBadHeaders) {
  Server server;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_prefix;
  };
  // An empty stream must give the bare "EOF", without the decoding prefix. The second header is
  // well-formed MessagePack but an array where a record is expected; only the prefix is compared,
  // as the rest is the decoder's wording.
  std::vector<Case> cases = {
      {"eof", "", "EOF"},
      {"bad header", Pack({json::array({1, 2})}), "rpc: server cannot decode request: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = net::Pipe();
    ASSERT_TRUE(p.ok());
    auto [a, b] = *p;
    (void)b->Write(tc.bytes);
    b->CloseWrite();
    auto c = NewCodec(false, false, a);
    base::Error err = server.ServeRequest(*c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(tc.want_prefix, 0), 0u) << err.Message();
  }
}

// A peer's declared sizes are checked as they arrive: a message beyond the
// limits fails at once (nothing of the declared size is allocated or waited
// for), and messages within them are served as before, byte-exactly.
TEST(RPCCodec, BoundedReadsRefuseOversizedMessages) {
  const std::string header = Pack({M({{"Seq", 7}, {"ServiceMethod", "Provider.Connect"}})});
  std::string meta_100;
  std::vector<std::pair<std::string, json>> meta;
  // A hundred entries stay well inside the bounds: with the three fields of the body they make 103
  // items of the 4096 allowed.
  for (int i = 0; i < 100; ++i) meta.emplace_back("key-" + std::to_string(i), "value");
  auto body = [&](json meta_map) {
    return Pack({M({{"Capability", "credential-provider"}, {"Message", "hello"}, {"Meta", meta_map}})});
  };
  // Lengths are passed explicitly to the string constructors because several of these byte strings
  // contain zeros, where a plain C string would end.
  auto hdr_with_method = [](const std::string& raw_method) {
    return std::string("\x82\xad" "ServiceMethod", 15) + raw_method;
  };
  // One-element arrays nested 5000 deep around a nil. At 5001 bytes the value fits the body limit,
  // so only the item count can stop it, at the 4097th array.
  std::string deep(5000, '\x91');
  deep += '\xc0';
  struct Case {
    std::string name;
    std::string bytes;  // everything the peer sends; then it goes quiet
    std::string serve_err;
  };
  // The error text tells which bound was hit first. The length bytes 17 d7 84 00 stand for
  // 400000000 and 00 1e 84 80 for 2000000; each is refused on the declared number alone, with
  // little or none of the content sent.
  const std::vector<Case> cases = {
      {"within the limits", header + body(M(meta)), ""},
      {"400 MB method name", hdr_with_method(std::string("\xdb\x17\xd7\x84\x00", 5)) + "Provider",
       "rpc: server cannot decode request: rpc: message header larger than 4096 bytes"},
      {"250 KB unfinished header", hdr_with_method(std::string("\xdb\x00\x03\xd0\x90", 5)) + std::string(4000, 'x'),
       "rpc: server cannot decode request: rpc: message header larger than 4096 bytes"},
      {"header map of 2^32-1 entries", std::string("\xdf\xff\xff\xff\xff", 5),
       "rpc: server cannot decode request: rpc: message header declares more than 4096 items"},
      {"body string of 400 MB",
       header + std::string("\x81\xa7" "Message" "\xdb\x17\xd7\x84\x00", 14),
       "rpc: message body larger than 65536 bytes"},
      {"body string over the limit, sent whole",
       header + Pack({M({{"Message", std::string(70000, 'm')}})}), "rpc: message body larger than 65536 bytes"},
      {"2M metadata entries", header + std::string("\x81\xa4Meta\xdf\x00\x1e\x84\x80", 11),
       "rpc: message body declares more than 4096 items"},
      {"deep nesting", header + deep, "rpc: message body declares more than 4096 items"},
      {"binary of 4 GB", header + std::string("\xc6\xff\xff\xff\xff", 5), "rpc: message body larger than 65536 bytes"},
      {"ext32 of 4 GB", header + std::string("\xc9\xff\xff\xff\xff\x01", 6),
       "rpc: message body larger than 65536 bytes"},
      {"torn body", header + body(M(meta)).substr(0, 50), "unexpected EOF"},
      {"invalid byte", header + "\xc1", "rpc: invalid byte 0xc1 in message body"},
  };
  Server server;
  server.Register<ConnectRequest, ConnectResponse>("Provider.Connect",
                                                   [](const ConnectRequest& req, ConnectResponse* resp) {
                                                     // Success depends on all 100 entries having been
                                                     // decoded, so the reply shows that the bounded path
                                                     // lost nothing.
                                                     resp->Success = req.Meta.size() == 100;
                                                     return base::Error{};
                                                   });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = net::Pipe();
    ASSERT_TRUE(p.ok());
    auto [a, b] = *p;
    // In small pieces, as a stream delivers them.
    std::thread writer([&, b = b] {
      // Seven-byte pieces split length fields and strings across reads. A failed write means the
      // codec's end has closed, and the thread stops.
      for (size_t i = 0; i < tc.bytes.size(); i += 7) {
        if (!b->Write(tc.bytes.substr(i, 7)).ok()) return;
      }
      // Only this case ends the stream. The others leave it open, so their errors must come from
      // the checks and not from running out of input.
      if (tc.name == "torn body") b->CloseWrite();
      if (tc.serve_err.empty()) (void)b->Write("TRAILER");
    });
    // A limit that failed to stop the read would wait here for the rest.
    a->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto c = NewCodec(false, false, a);
    c->SetReadLimits(kBrokerLimits);
    base::Error err = server.ServeRequest(*c);
    EXPECT_EQ(err ? err.Message() : "", tc.serve_err);
    if (!tc.serve_err.empty()) {
      // Closing comes before the join, because a writer still sending to a pipe nobody reads might
      // not finish otherwise.
      a->Close();
      writer.join();
      continue;
    }
    char buf[7];
    ASSERT_TRUE(base::ReadFull(*a, buf, 7).ok());
    EXPECT_EQ(std::string(buf, 7), "TRAILER");
    writer.join();
    a->Close();
    json v = Unpack(ReadAllAfterClose(*b));
    ASSERT_EQ(v["values"].size(), 2u) << v.dump();
    EXPECT_EQ(v["values"][1], M({{"Success", true}}));
  }
}

// Closing twice reports no error either time. After that both directions fail with ErrEOF before
// touching the connection, and the peer sees a normal end of stream.
TEST(RPCCodec, ClosedCodecFailsWithEndOfStream) {
  auto p = net::Pipe();
  ASSERT_TRUE(p.ok());
  auto [a, b] = *p;
  auto c = NewCodec(true, true, a);
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(base::Is(c->WriteRequest(RequestHeader{"A.B", 1}, EmptyBody{}), base::ErrEOF));
  RequestHeader h;
  EXPECT_TRUE(base::Is(c->ReadRequestHeader(h), base::ErrEOF));
  char buf[1];
  auto r = b->Read(buf, 1);
  EXPECT_TRUE(!r.ok() && base::Is(r.error(), base::ErrEOF));
}

TEST(RPCCodec, AWriteFailureClosesTheStream) {
  auto p = net::Pipe();
  ASSERT_TRUE(p.ok());
  auto [a, b] = *p;
  b->Close();
  a->CloseWrite();  // writes now fail
  // Without a write buffer the encoder meets the broken connection directly, so the failure comes
  // from encoding and not from a final flush.
  auto c = NewCodec(false, false, a);
  EXPECT_TRUE(c->WriteRequest(RequestHeader{"A.B", 1}, EmptyBody{}));
  EXPECT_TRUE(c->closed());
}

TEST(RPCCodec, SequenceNumbersAreUniqueAcrossThreads) {
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<uint64_t>> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < 1000; ++j) got[i].push_back(NextSeq());
    });
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // The set drops duplicates, so 8 x 1000 distinct entries mean no number was handed out twice.
  // The smallest need not be 1, as earlier tests may have drawn from the same counter.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_GE(*all.begin(), 1u);
}

}  // namespace
}  // namespace rpccodec
