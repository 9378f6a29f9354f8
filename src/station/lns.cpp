// The LNS protocol's messages. The server's are parsed with RapidJSON into a document whose
// memory comes from fixed buffers (more only for an unusually large message) and read member by
// member into the fixed structures of lns.h; iterative parsing bounds the stack whatever the
// nesting. The gateway's are written with snprintf into the caller's buffer.

#include "lns.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// The macro is read while the RapidJSON headers are being included, so it must stay above them.
#define RAPIDJSON_HAS_STDSTRING 0
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace lns {

namespace {

using Allocator = rapidjson::MemoryPoolAllocator<>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, Allocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;

// A router_config of a full 8-channel plan is a few kB; its document takes about four times that.
alignas(8) char valuememory[65536];
// Working memory for the parser's stack. Both this buffer and valuememory are shared by
// parsemessage() and parserouterinfo(), so two parses must not overlap in time.
alignas(8) char stackmemory[4096];

// Cuts the text to N - 1 characters and always terminates it; passing it through "%s" keeps
// percent signs in a server's text from being read as formats.
template <size_t N> void copytext(char (&to)[N], const char *from) { snprintf(to, N, "%s", from); }

// FindMember requires an object, so callers check IsObject() first. The pointer refers into the
// document and dies with it; of duplicate names the first is found.
const Value *member(const Value &object, const char *name) {
  const auto m = object.FindMember(name);
  return m == object.MemberEnd() ? nullptr : &m->value;
}

bool integer(const Value &object, const char *name, int64_t &to) {
  const Value *v = member(object, name);
  // A number written with a fraction, such as 5.0, is a double to RapidJSON and is refused here.
  // On failure the target keeps its value, which callers rely on for their defaults.
  if (v == nullptr || !v->IsInt64()) {
    return false;
  }
  to = v->GetInt64();
  return true;
}

// A frequency in Hz: a whole number from 1 to 2^32 - 1.
bool frequency(const Value &object, const char *name, uint32_t &to) {
  int64_t n = 0;
  // The range is tested in 64 bits before the cast; otherwise 4294967297 would wrap to 1.
  if (!integer(object, name, n) || n <= 0 || n > UINT32_MAX) {
    return false;
  }
  to = static_cast<uint32_t>(n);
  return true;
}

int hexdigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// An "enable" member: absent, true or a non-zero number.
bool enabled(const Value *e) {
  if (e == nullptr) {
    return true;
  }
  // Any other type, such as a string, null or 1.0, counts as disabled.
  return e->IsBool() ? e->GetBool() : e->IsInt() && e->GetInt() != 0;
}

// Returns nullptr on success or a constant text saying what is wrong. Only a malformed DRs fails
// the message; other members that are absent or of the wrong type leave their defaults.
const char *readrouterconfig(const Value &d, RouterConfig &c) {
  // The caller may reuse the Message, so the counts and flags of an earlier configuration must be
  // cleared before rows are appended.
  c = RouterConfig{};
  if (const Value *region = member(d, "region"); region != nullptr && region->IsString()) {
    copytext(c.region, region->GetString());
  }
  if (const Value *drs = member(d, "DRs"); drs != nullptr) {
    if (!drs->IsArray()) {
      return "its DRs is not an array";
    }
    for (const Value &row : drs->GetArray()) {
      // Rows past MAX_DRS are dropped without a mark, whereas surplus channels set morechannels.
      if (c.ndrs == MAX_DRS) {
        break;
      }
      if (!row.IsArray()) {
        return "a row of its DRs is not an array";
      }
      // A row that is no [sf, bw, dnonly] keeps its index, unusable (sf 0).
      const bool usable = row.Size() >= 2 && row[0].IsInt() && row[1].IsInt();
      // The position in drs is the data rate's number, so each row has to take exactly one place.
      // [7, 125] gives sf 7, bw 125 and dnonly false, since the third element is optional.
      c.drs[c.ndrs++] = usable ? DataRate{row[0].GetInt(), row[1].GetInt(),
                                          row.Size() >= 3 && row[2].IsInt() && row[2].GetInt() != 0}
                               : DataRate{};
    }
  }
  // Both ends are taken or neither, so a half-given range leaves 0 and 0.
  if (const Value *range = member(d, "freq_range"); range != nullptr && range->IsArray() &&
                                                    range->Size() == 2 && (*range)[0].IsUint() &&
                                                    (*range)[1].IsUint()) {
    c.freqlow = (*range)[0].GetUint();
    c.freqhigh = (*range)[1].GetUint();
  }
  if (const Value *eirp = member(d, "max_eirp"); eirp != nullptr && eirp->IsNumber()) {
    c.maxeirp = eirp->GetDouble();
    c.hasmaxeirp = true;
  }
  // Shared by both channel sources. Impossible frequencies are discarded before the room check, so
  // they cannot set morechannels. Duplicates are kept: a frequency named by both sources takes two
  // places.
  const auto add = [&c](int64_t hz) {
    if (hz <= 0 || hz > UINT32_MAX) {
      return;
    }
    if (c.nchannels == MAX_CHANNELS) {
      c.morechannels = true;
      return;
    }
    c.channels[c.nchannels++] = static_cast<uint32_t>(hz);
  };
  if (const Value *confs = member(d, "sx1301_conf"); confs != nullptr && confs->IsArray()) {
    for (const Value &conf : confs->GetArray()) {
      if (!conf.IsObject()) {
        continue;
      }
      // Each entry of sx1301_conf has its own pair of radios, so these start afresh for each one.
      // 0 marks a radio that is absent, disabled or without a frequency.
      int64_t radio[2] = {0, 0};
      for (int r = 0; r < 2; r++) {
        const Value *rf = member(conf, r == 0 ? "radio_0" : "radio_1");
        // integer() stores the frequency first; a disabled radio is then set back to 0, which
        // drops the channels that refer to it.
        if (rf != nullptr && rf->IsObject() && integer(*rf, "freq", radio[r]) &&
            !enabled(member(*rf, "enable"))) {
          radio[r] = 0;
        }
      }
      for (int k = 0; k < 8; k++) {
        char name[20];
        snprintf(name, sizeof name, "chan_multiSF_%d", k);
        const Value *ch = member(conf, name);
        if (ch == nullptr || !ch->IsObject()) {
          continue;
        }
        int64_t r = 0;
        int64_t offset = 0;
        // The order matters: r must be known to be 0 or 1 before it indexes radio.
        if (enabled(member(*ch, "enable")) && integer(*ch, "radio", r) && (r == 0 || r == 1) &&
            radio[r] != 0 && integer(*ch, "if", offset)) {
          // The offset is signed: a radio at 867500000 with an "if" of -400000 gives the channel
          // 867100000.
          add(radio[r] + offset);
        }
      }
    }
  }
  // Only the first element of a row, the frequency, is read. These channels come after those of
  // sx1301_conf, so they are the first to be left out when the table is full.
  if (const Value *up = member(d, "upchannels"); up != nullptr && up->IsArray()) {
    for (const Value &row : up->GetArray()) {
      if (row.IsArray() && row.Size() >= 1 && row[0].IsInt64()) {
        add(row[0].GetInt64());
      }
    }
  }
  return nullptr;
}

// Reads the members one by one, then the payload, and last checks what the class demands, since
// that depends on which members were found. After an error text m may be partly filled and must
// not be used.
const char *readdnmsg(const Value &d, Dnmsg &m) {
  m = Dnmsg{};
  int64_t n = 0;
  if (!integer(d, "dC", n)) {
    n = 0; // older servers leave the class out for class A
  }
  m.dc = static_cast<int>(n);
  integer(d, "diid", m.diid);
  if (!integer(d, "seqno", m.seqno)) {
    m.seqno = m.diid;
  }
  if (const Value *eui = member(d, "DevEui"); eui != nullptr && eui->IsString()) {
    copytext(m.deveui, eui->GetString());
  }
  integer(d, "rctx", m.rctx);
  // Presence is kept apart from the value, because an xtime of 0 could not be told from a missing
  // one.
  const bool hasxtime = integer(d, "xtime", m.xtime);
  if (integer(d, "RxDelay", n)) {
    if (n < 0 || n > 15) {
      return "its RxDelay is not 0 to 15";
    }
    // LoRaWAN defines a delay of 0 as one second, the same as 1. An absent RxDelay keeps the
    // default of 1.
    m.rxdelay = n == 0 ? 1 : static_cast<int>(n);
  }
  if (integer(d, "RX1DR", n)) {
    // A data rate counts only with its frequency; a frequency alone is ignored. The bound is the
    // size of the drs table, not the number of rows the current configuration filled.
    if (n < 0 || n >= static_cast<int64_t>(MAX_DRS) || !frequency(d, "RX1Freq", m.rx1freq)) {
      return "its RX1DR or RX1Freq is not a data rate and frequency";
    }
    m.rx1dr = static_cast<int>(n);
    m.hasrx1 = true;
  }
  if (integer(d, "RX2DR", n)) {
    if (n < 0 || n >= static_cast<int64_t>(MAX_DRS) || !frequency(d, "RX2Freq", m.rx2freq)) {
      return "its RX2DR or RX2Freq is not a data rate and frequency";
    }
    m.rx2dr = static_cast<int>(n);
    m.hasrx2 = true;
  }
  const Value *pdu = member(d, "pdu");
  if (pdu == nullptr || !pdu->IsString()) {
    return "it has no pdu text";
  }
  const size_t length = pdu->GetStringLength();
  // Two digits make a byte, so at most 510 characters are accepted and m.pdu cannot overflow. An
  // empty text passes and gives size 0.
  if (length % 2 != 0 || length / 2 > MAX_PDU) {
    return "its pdu is not hex of at most 255 bytes";
  }
  const char *hex = pdu->GetString();
  for (size_t i = 0; i < length / 2; i++) {
    const int high = hexdigit(hex[2 * i]);
    const int low = hexdigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return "its pdu is not hex of at most 255 bytes";
    }
    // "4A" gives high 4 and low 10, hence 0x4A.
    m.pdu[i] = static_cast<uint8_t>(high << 4 | low);
  }
  m.size = length / 2;
  // Class A windows are timed from the uplink, so xtime is required there; class C needs only
  // RX2's parameters.
  if (m.dc == 0 && !hasxtime) {
    return "a class A downlink without xtime";
  }
  if (m.dc == 0 && !m.hasrx1 && !m.hasrx2) {
    return "a class A downlink with neither RX1 nor RX2";
  }
  if (m.dc == 2 && !m.hasrx2) {
    return "a class C downlink without RX2DR and RX2Freq";
  }
  return nullptr;
}

// Cannot fail: missing members leave 0, and the two flags tell an answer to the gateway's request
// from the server's own message.
void readtimesync(const Value &d, Timesync &t) {
  t = Timesync{};
  t.hastxtime = integer(d, "txtime", t.txtime);
  t.hasxtime = integer(d, "xtime", t.xtime);
  const Value *g = member(d, "gpstime");
  t.gpstime = g != nullptr && g->IsInt64() ? g->GetInt64() : 0;
}

// Parses into the fixed buffers; false with why set when the text is no JSON object.
bool parseobject(Document &d, const char *json, size_t length, const char *&why) {
  // The length is passed, so the text needs no terminator. Strings are copied into the document's
  // memory, leaving the input unchanged.
  d.Parse<rapidjson::kParseIterativeFlag>(json, length);
  if (d.HasParseError()) {
    why = rapidjson::GetParseError_En(d.GetParseError());
    return false;
  }
  if (!d.IsObject()) {
    why = "not a JSON object";
    return false;
  }
  return true;
}

} // namespace

// Parses the text, copies msgtype and MuxTime, then lets the reader for that type fill its own
// part of out. The other parts keep what an earlier message left there, so callers must go by the
// kind.
Kind parsemessage(const char *json, size_t length, Message &out) {
  out.kind = Kind::malformed;
  out.why = nullptr;
  out.msgtype[0] = 0;
  // The allocators are declared before the document so that they outlive it. They start over at
  // each call, so whatever is to be kept must be copied into out before returning.
  Allocator values(valuememory, sizeof valuememory);
  Allocator stack(stackmemory, sizeof stackmemory);
  Document d(&values, sizeof stackmemory, &stack);
  if (!parseobject(d, json, length, out.why)) {
    return out.kind;
  }
  const Value *type = member(d, "msgtype");
  if (type == nullptr || !type->IsString()) {
    out.why = "it has no msgtype text";
    return out.kind;
  }
  copytext(out.msgtype, type->GetString());
  const Value *mux = member(d, "MuxTime");
  out.muxtime = mux != nullptr && mux->IsNumber() ? mux->GetDouble() : 0;
  // Comparisons use the full text, not the copy in out.msgtype, which may have been cut.
  const char *t = type->GetString();
  if (strcmp(t, "router_config") == 0) {
    out.why = readrouterconfig(d, out.config);
    out.kind = out.why == nullptr ? Kind::router_config : Kind::malformed;
  } else if (strcmp(t, "dnmsg") == 0) {
    out.why = readdnmsg(d, out.dn);
    out.kind = out.why == nullptr ? Kind::dnmsg : Kind::malformed;
  } else if (strcmp(t, "timesync") == 0) {
    readtimesync(d, out.ts);
    out.kind = Kind::timesync;
  } else if (strcmp(t, "getxtime") == 0) {
    // For this type and the two below only the kind is reported; their other members are not read.
    out.kind = Kind::getxtime;
  } else if (strcmp(t, "runcmd") == 0) {
    out.kind = Kind::runcmd;
  } else if (strcmp(t, "rmtsh") == 0) {
    out.kind = Kind::rmtsh;
  } else {
    // An unknown type is not malformed: why stays null and msgtype holds the name.
    out.kind = Kind::unknown;
  }
  return out.kind;
}

bool parserouterinfo(const char *json, size_t length, char *uri, size_t uriroom, char *error,
                     size_t errorroom) {
  Allocator values(valuememory, sizeof valuememory);
  Allocator stack(stackmemory, sizeof stackmemory);
  Document d(&values, sizeof stackmemory, &stack);
  const char *why = nullptr;
  if (!parseobject(d, json, length, why)) {
    snprintf(error, errorroom, "an answer that is no JSON object (%s)", why);
    return false;
  }
  // An "error" text wins even when a uri is also present.
  if (const Value *e = member(d, "error"); e != nullptr && e->IsString()) {
    snprintf(error, errorroom, "%s", e->GetString());
    return false;
  }
  const Value *u = member(d, "uri");
  if (u == nullptr || !u->IsString()) {
    snprintf(error, errorroom, "an answer with neither uri nor error");
    return false;
  }
  // snprintf returns the length the whole text needs, so a result equal to uriroom already means
  // the last character was lost to the terminator.
  if (static_cast<size_t>(snprintf(uri, uriroom, "%s", u->GetString())) >= uriroom) {
    snprintf(error, errorroom, "a uri longer than %zu characters", uriroom - 1);
    return false;
  }
  return true;
}

namespace {

// Appends text to out, never past room; the running length may pass room, which the caller sees.
struct Writer {
  char *out;
  size_t room;
  size_t at = 0;
  template <typename... Args> void put(const char *format, Args... args) {
    // Once the buffer is full, snprintf gets a null pointer and size 0, which it permits, and
    // still returns the length, so at goes on counting.
    char *to = at < room ? out + at : nullptr;
    const size_t left = at < room ? room - at : 0;
    int n = 0;
    // Without arguments the text is written literally, so a percent sign in it needs no doubling.
    if constexpr (sizeof...(Args) == 0) {
      n = snprintf(to, left, "%s", format);
    } else {
      n = snprintf(to, left, format, args...);
    }
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  void hex(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; i++) {
      put("%02X", bytes[i]);
    }
  }
  // An EUI, stored least significant byte first in the frame.
  void eui(const uint8_t *le) {
    // Bytes 01 to 08 in frame order come out as "08-07-06-05-04-03-02-01", quotes included.
    put("\"%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X\"", le[7], le[6], le[5], le[4], le[3], le[2],
        le[1], le[0]);
  }
};

// Takes at most 4 bytes. Bytes 34 12 give 0x12 after the first step and 0x1234 after the second.
uint32_t little(const uint8_t *b, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) {
    v = v << 8 | b[i];
  }
  return v;
}

// LoRaWAN's message types (the MHDR's top three bits).
constexpr int JOIN_REQUEST = 0;
constexpr int JOIN_ACCEPT = 1;
constexpr int UNCONFIRMED_DOWN = 3;
constexpr int CONFIRMED_DOWN = 5;
constexpr int REJOIN_REQUEST = 6;
// Types 2 and 4, LoRaWAN's unconfirmed and confirmed uplinks, have no constant: they are what
// remains when the others are excluded.
constexpr int PROPRIETARY = 7;
// MHDR, JoinEUI, DevEUI, DevNonce, MIC.
constexpr size_t JOIN_REQUEST_LENGTH = 23;
// Rejoin types 0 and 2: MHDR, RejoinType, NetID, DevEUI, RJcount0, MIC; type 1: MHDR,
// RejoinType, JoinEUI, DevEUI, RJcount1, MIC.
constexpr size_t REJOIN_LENGTH = 19;
constexpr size_t REJOIN1_LENGTH = 24;
// MHDR, DevAddr, FCtrl, FCnt, MIC: a data frame without FOpts, FPort or payload.
constexpr size_t DATA_HEADER_LENGTH = 12;

} // namespace

// Picks the framing from type and length, writes the header fields that go with it, then the radio
// data common to all framings. framing is set even when the result is -1.
int writeuplink(char *out, size_t room, const Uplink &up, int dr, uint32_t freq, Framing &framing,
                double reftime) {
  const uint8_t *b = up.frame.data();
  const size_t n = up.size;
  if (n == 0) {
    framing = Framing::notuplink;
    return -1;
  }
  const int mtype = b[0] >> 5;
  if (mtype == JOIN_ACCEPT || mtype == UNCONFIRMED_DOWN || mtype == CONFIRMED_DOWN) {
    framing = Framing::notuplink;
    return -1;
  }
  Writer w{out, room};
  // FCtrl is read only when the frame is long enough to have one; its low four bits give 0 to 15
  // bytes of FOpts.
  const size_t foptslength = n >= DATA_HEADER_LENGTH ? b[5] & 0x0F : 0;
  const int rejointype = n >= 2 ? b[1] : -1;
  if (mtype == JOIN_REQUEST && n == JOIN_REQUEST_LENGTH) {
    framing = Framing::jreq;
    w.put("{\"msgtype\":\"jreq\",\"MHdr\":%u,\"JoinEui\":", b[0]);
    w.eui(b + 1);
    w.put(",\"DevEui\":");
    w.eui(b + 9);
    // The MIC is written as a signed 32-bit number: 0xFFFFFFFE becomes -2.
    w.put(",\"DevNonce\":%u,\"MIC\":%" PRId32, little(b + 17, 2),
          static_cast<int32_t>(little(b + 19, 4)));
  } else if (mtype == REJOIN_REQUEST &&
             (((rejointype == 0 || rejointype == 2) && n == REJOIN_LENGTH) ||
              (rejointype == 1 && n == REJOIN1_LENGTH))) {
    framing = Framing::rejoin;
    w.put("{\"msgtype\":\"rejoin\",\"MHdr\":%u,\"RejoinType\":%d", b[0], rejointype);
    if (rejointype == 1) {
      w.put(",\"JoinEui\":");
      w.eui(b + 2);
      w.put(",\"DevEui\":");
      w.eui(b + 10);
      w.put(",\"RJcount1\":%u", little(b + 18, 2));
    } else {
      w.put(",\"NetID\":%u,\"DevEui\":", little(b + 2, 3));
      w.eui(b + 5);
      w.put(",\"RJcount0\":%u", little(b + 13, 2));
    }
    // Both layouts end in the MIC, so it is taken from the frame's end.
    w.put(",\"MIC\":%" PRId32, static_cast<int32_t>(little(b + n - 4, 4)));
  } else if (mtype != PROPRIETARY && mtype != JOIN_REQUEST && mtype != REJOIN_REQUEST &&
             n >= DATA_HEADER_LENGTH + foptslength) {
    framing = Framing::updf;
    w.put("{\"msgtype\":\"updf\",\"MHdr\":%u,\"DevAddr\":%" PRId32 ",\"FCtrl\":%u,\"FCnt\":%u",
          b[0], static_cast<int32_t>(little(b + 1, 4)), b[5], little(b + 6, 2));
    w.put(",\"FOpts\":\"");
    w.hex(b + 8, foptslength);
    const size_t afteropts = 8 + foptslength;
    // With 2 bytes of FOpts afteropts is 10: a 14-byte frame has no port and reports -1, 15 bytes
    // have a port and an empty payload, and 20 bytes have a payload of 5.
    const bool hasport = n > afteropts + 4;
    w.put("\",\"FPort\":%d,\"FRMPayload\":\"", hasport ? b[afteropts] : -1);
    if (hasport) {
      w.hex(b + afteropts + 1, n - 4 - afteropts - 1);
    }
    w.put("\",\"MIC\":%" PRId32, static_cast<int32_t>(little(b + n - 4, 4)));
  } else {
    // Proprietary frames, frames too short for the header their type has and rejoin requests of
    // no known type or length: the whole frame.
    framing = Framing::propdf;
    w.put("{\"msgtype\":\"propdf\",\"FRMPayload\":\"");
    w.hex(b, n);
    w.put("\"");
  }
  // Each branch above leaves its object open; this continues it with a comma and closes upinfo and
  // the whole message.
  w.put(",\"RefTime\":%.6f,\"DR\":%d,\"Freq\":%" PRIu32 ",\"upinfo\":{\"rctx\":0,\"xtime\":%" PRId64
        ",\"gpstime\":0,\"fts\":-1,\"rssi\":%d,"
        "\"snr\":%.2f,\"rxtime\":%.6f}}",
        reftime, dr, freq, up.xtime, up.rssi, up.snr, up.rxtime);
  // at equal to room means the terminator displaced the last character, so that too is a message
  // that does not fit.
  if (w.at >= room) {
    return -1;
  }
  return static_cast<int>(w.at);
}

// Unlike Writer::eui, this prints the bytes in the order given. Sixteen digits, seven dashes and
// the terminator fill the 24 characters exactly.
void routerid(const uint8_t *id, char (&out)[24]) {
  snprintf(out, sizeof out, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3],
           id[4], id[5], id[6], id[7]);
}

// Returns the first match. The position is the data rate's number, the dr that writeuplink()
// takes; downlink-only rows are passed over even when sf and bw agree.
int datarate(const RouterConfig &config, int sf, int bw) {
  for (size_t i = 0; i < config.ndrs; i++) {
    if (config.drs[i].sf == sf && config.drs[i].bw == bw && !config.drs[i].dnonly) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

} // namespace lns

// Names both static buffers of the parsers; another static buffer added for them belongs in this
// list too.
std::vector<StateVariable> lnsstate() {
  return {LORARELAY_STATE(lns::valuememory), LORARELAY_STATE(lns::stackmemory)};
}
