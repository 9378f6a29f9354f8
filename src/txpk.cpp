// A strict reader of the one JSON text the gateway takes from the network: the PULL_RESP's
// {"txpk":{...}}. RapidJSON's event reader checks the grammar, in place on a copy of the text on
// the stack, so that nothing is allocated; its events give the members the gateway uses, read by
// the protocol's rules, and any other member is skipped whole, whatever its value, with a bound on
// nesting. A fault is said in the words of the member, or of the place, where it is found.

#include "txpk.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define RAPIDJSON_HAS_STDSTRING 0
#include <rapidjson/reader.h>

#include "base64.h"

namespace {

constexpr int MAX_DEPTH = 16;
// The longest string the gateway reads: 255 bytes in Base64 with padding.
constexpr size_t MAX_TEXT = 340;
// The longest text parsed: the longest datagram the gateway reads.
constexpr size_t MAX_LENGTH = 4096;

// "SF7BW125" to "SF12BW500", written as the protocol writes them: no sign, blank or leading zero.
bool datarate(const char *text, int &sf, int &bw) {
  char tail = 0;
  if (strlen(text) > 9 || sscanf(text, "SF%dBW%d%c", &sf, &bw, &tail) != 2) {
    return false;
  }
  char again[16];
  snprintf(again, sizeof again, "SF%dBW%d", sf, bw);
  return strcmp(again, text) == 0 && sf >= 7 && sf <= 12 && (bw == 125 || bw == 250 || bw == 500);
}

// Base64 of 0 to 255 bytes, the padding optional; the decoder refuses a character outside the
// alphabet.
bool payload(const char *text, Txpk &out) {
  size_t n = strlen(text);
  size_t pad = 0;
  while (n > 0 && text[n - 1] == '=' && pad < 2) {
    n--;
    pad++;
  }
  if (n % 4 == 1 || (pad > 0 && (n + pad) % 4 != 0)) {
    return false;
  }
  if (n == 0) {
    out.size = 0;
    return true;
  }
  const int got = b64_to_bin_nopad(text, static_cast<int>(n), out.data, sizeof out.data);
  if (got < 0) {
    return false;
  }
  out.size = static_cast<unsigned>(got);
  return true;
}

// Which of the members the gateway uses were given.
enum Member : unsigned {
  IMME = 1,
  TMST = 2,
  FREQ = 4,
  RFCH = 8,
  POWE = 16,
  MODU = 32,
  DATR = 64,
  CODR = 128,
  IPOL = 256,
  PREA = 512,
  SIZE = 1024,
  DATA = 2048,
  NCRC = 4096,
  TMMS = 8192,
  DATR_NUMBER = 16384, // "datr" given as a number: an FSK bit rate
};

// A member's value read as none of the Members: txpk's object, or a value skipped.
constexpr unsigned TXPK = 1U << 20;
constexpr unsigned OTHER = 1U << 21;

const char *const NOT_A_NUMBER = "a number is not written as JSON writes one";
const char *const RFCH_NOT_0 = "\"rfch\" is not 0, the gateway's one radio chain";
const char *const PREA_RANGE = "\"prea\" is not a preamble of 6 to 65535 symbols";

enum class JsonType { null, boolean, number, string, object, array };

// RapidJSON's events, in the order of the text: each value is given to the member it belongs to.
struct Handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
  const char *json; // the text as given, its length and its copy, which is parsed in place
  size_t length;
  const char *copy;
  Txpk &out;
  const char *why = nullptr;
  int depth = 0;         // objects and arrays open
  bool intxpk = false;   // the object at depth 2 is txpk's
  bool longname = false; // txpk's member has a name of 16 characters or more, or beyond ASCII
  unsigned pending = 0;  // the member whose value comes next: a Member, TXPK or OTHER
  unsigned seen = 0;
  long long size = -1;
  bool fsk = false;
  bool found = false;

  Handler(const char *text, size_t n, const char *in, Txpk &t)
      : json(text), length(n), copy(in), out(t) {}

  bool fail(const char *what) {
    if (why == nullptr) {
      why = what;
    }
    return false;
  }
  // Values nest at most MAX_DEPTH deep below the root, and below txpk's object where the member's
  // name is one the gateway could read (15 ASCII characters at most).
  bool deep() const { return depth - (intxpk && !longname ? 1 : 0) > MAX_DEPTH; }
  // The root object and txpk's, whose members are read; the others are skipped.
  bool own() const { return depth == 1 || (intxpk && depth == 2); }

  bool Key(const char *name, rapidjson::SizeType n, bool) {
    static const char names[] = "immetmstfreqrfchpowemodudatrcodripolpreasizedatancrctmms";
    pending = n == 4 && depth == 1 && memcmp(name, "txpk", 4) == 0 ? TXPK : OTHER;
    if (intxpk && depth == 2) {
      longname = n >= 16;
      for (size_t k = 0; k < n; k++) {
        longname = longname || name[k] == '\0' || static_cast<unsigned char>(name[k]) > 0x7F;
      }
      for (size_t k = 0; n == 4 && k < 14; k++) {
        pending = memcmp(names + 4 * k, name, 4) == 0 ? 1U << k : pending;
      }
    }
    return true;
  }
  bool Null() { return value(JsonType::null); }
  bool Bool(bool b) { return value(JsonType::boolean, nullptr, 0, b); }
  bool RawNumber(const char *text, rapidjson::SizeType n, bool) {
    // A 0 followed by digits: RapidJSON stops after the 0, the text is no number.
    if (text[n] >= '0' && text[n] <= '9') {
      return fail(valuefault(rapidjson::kParseErrorValueInvalid, static_cast<size_t>(text - copy)));
    }
    return value(JsonType::number, text, n);
  }
  bool String(const char *text, rapidjson::SizeType n, bool) {
    return value(JsonType::string, text, n);
  }
  bool StartObject() { return value(JsonType::object); }
  bool StartArray() { return value(JsonType::array); }
  bool EndObject(rapidjson::SizeType) {
    depth--;
    intxpk = intxpk && depth > 1;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    depth--;
    return true;
  }

  bool value(JsonType kind, const char *text = nullptr, size_t n = 0, bool b = false) {
    const unsigned m = pending;
    pending = 0;
    bool ok = true;
    if (depth == 0) {
      ok = kind == JsonType::object || fail("not a JSON object");
    } else if (deep()) {
      ok = fail("values are nested too deep");
    } else if (m == TXPK) {
      ok = (!found || fail("\"txpk\" is given twice")) &&
           (kind == JsonType::object || fail("\"txpk\" is not an object"));
      found = true;
      intxpk = ok;
    } else if (m != 0 && m != OTHER) {
      ok = (seen & m) == 0 || fail("a member is given twice");
      seen |= m;
      ok = ok && member(static_cast<Member>(m), kind, text, n, b);
    } else if (kind == JsonType::number && n >= 32) {
      ok = fail("a number is too long");
    }
    depth += ok && (kind == JsonType::object || kind == JsonType::array) ? 1 : 0;
    return ok;
  }

  // A number's text, as the C library reads it; integer: no fraction or exponent.
  bool number(JsonType kind, const char *text, size_t n, bool integer, char (&digits)[32]) {
    if (kind != JsonType::number) {
      return fail(NOT_A_NUMBER);
    }
    if (integer && (memchr(text, '.', n) != nullptr || memchr(text, 'e', n) != nullptr ||
                    memchr(text, 'E', n) != nullptr)) {
      return fail("a whole number was expected");
    }
    if (n >= sizeof digits) {
      return fail("a number is too long");
    }
    memcpy(digits, text, n);
    digits[n] = '\0';
    return true;
  }
  bool integer(JsonType kind, const char *text, size_t n, long long low, long long high,
               long long &to) {
    char digits[32];
    if (!number(kind, text, n, true, digits)) {
      return false;
    }
    errno = 0;
    to = strtoll(digits, nullptr, 10);
    return (errno == 0 && to >= low && to <= high) || fail("a whole number is out of its range");
  }
  // A text the gateway reads: at most MAX_TEXT characters, none a NUL (RapidJSON ends it with
  // one, and the C library's string functions read it).
  bool readable(JsonType kind, const char *s, size_t n) {
    if (kind != JsonType::string) {
      return fail("a string was expected");
    }
    if (n > MAX_TEXT) {
      return fail("a text is longer than the gateway takes");
    }
    return memchr(s, '\0', n) == nullptr || fail("a text the gateway reads holds a NUL character");
  }

  bool member(Member m, JsonType kind, const char *text, size_t n, bool b) {
    long long v = 0;
    switch (m) {
    case IMME:
    case IPOL:
    case NCRC:
      if (kind != JsonType::boolean) {
        return fail("true or false was expected");
      }
      (m == IMME ? out.imme : m == IPOL ? out.ipol : out.crc) = m == NCRC ? !b : b;
      return true;
    case TMST:
      if (!integer(kind, text, n, 0, 4294967295LL, v)) {
        return false;
      }
      out.tmst = static_cast<uint32_t>(v);
      return true;
    case RFCH:
      if (!integer(kind, text, n, 0, 0, v)) {
        why = RFCH_NOT_0;
        return false;
      }
      return true;
    case POWE:
      if (!integer(kind, text, n, -128, 127, v)) {
        return false;
      }
      out.powe = static_cast<int>(v);
      return true;
    case PREA:
      if (!integer(kind, text, n, 6, 65535, v)) {
        why = PREA_RANGE;
        return false;
      }
      out.prea = static_cast<unsigned>(v);
      return true;
    case SIZE: return integer(kind, text, n, 0, 255, size);
    case FREQ: {
      char digits[32];
      if (!number(kind, text, n, false, digits)) {
        return false;
      }
      const double mhz = strtod(digits, nullptr);
      if (!(mhz >= 1 && mhz <= 4294)) {
        return fail("\"freq\" is not a frequency in MHz");
      }
      out.freq = static_cast<uint32_t>(std::llround(mhz * 1e6));
      return true;
    }
    case MODU:
      if (!readable(kind, text, n)) {
        return false;
      }
      fsk = strcmp(text, "FSK") == 0;
      return fsk || strcmp(text, "LORA") == 0 || fail("\"modu\" is neither LORA nor FSK");
    case DATR:
      // FSK gives its rate as a number; LoRa as SFnBWm.
      if (kind == JsonType::string) {
        return (readable(kind, text, n) && datarate(text, out.sf, out.bw)) ||
               fail("\"datr\" is not SF7 to SF12 at BW125, BW250 or BW500");
      }
      seen |= DATR_NUMBER;
      return kind != JsonType::number || n < 32 || fail("a number is too long");
    case CODR:
      if (!readable(kind, text, n)) {
        return false;
      }
      if (n == 3 && text[0] == '4' && text[1] == '/' && text[2] >= '5' && text[2] <= '8') {
        out.cr = text[2] - '0';
        return true;
      }
      return fail("\"codr\" is not 4/5 to 4/8");
    case DATA:
      return (readable(kind, text, n) && payload(text, out)) ||
             fail("\"data\" is not Base64 of at most 255 bytes");
    default: return kind != JsonType::number || n < 32 || fail("a number is too long");
    }
  }

  // The fault RapidJSON found in a value at offset at, said as the member it belongs to would.
  const char *valuefault(rapidjson::ParseErrorCode code, size_t at) const {
    using namespace rapidjson;
    const unsigned m = pending;
    // At the end with nothing but blanks since the last mark: the value was not even begun.
    const bool empty = at >= length && (at == 0 || strchr(":,[ \t\r\n", json[at - 1]) != nullptr);
    const char *text = nullptr;
    if (code == kParseErrorStringEscapeInvalid) {
      text = json[at] != '\\'   ? "a control character in a string"
             : at + 1 >= length ? "a string is not closed"
                                : "an unknown escape in a string";
    } else if (code == kParseErrorStringMissQuotationMark) {
      text = at >= length ? "a string is not closed" : "a control character in a string";
    } else if (code == kParseErrorStringUnicodeEscapeInvalidHex) {
      text = "a \\u escape without four hex digits";
    } else if (code == kParseErrorStringUnicodeSurrogateInvalid) {
      text = "a \\u escape is half of a character";
    }
    if (depth == 0) {
      return "not a JSON object";
    }
    if (deep()) {
      return "values are nested too deep";
    }
    if (m == TXPK) {
      return found ? "\"txpk\" is given twice" : "\"txpk\" is not an object";
    }
    if (m != OTHER && (seen & m) != 0) {
      return "a member is given twice";
    }
    const bool large = code == kParseErrorNumberTooBig;
    switch (m) {
    case RFCH: return RFCH_NOT_0;
    case PREA: return PREA_RANGE;
    case TMST:
    case POWE:
    case SIZE: return large ? "a whole number was expected" : NOT_A_NUMBER;
    case FREQ: return large ? "\"freq\" is not a frequency in MHz" : NOT_A_NUMBER;
    case IMME:
    case IPOL:
    case NCRC: return "true or false was expected";
    case MODU:
    case CODR:
    case DATA:
      return text != nullptr ? text : empty ? "the text ends early" : "a string was expected";
    default:
      return text != nullptr                            ? text
             : large                                    ? "a number is too large for a double"
             : code == kParseErrorValueInvalid && empty ? "a value was expected"
                                                        : NOT_A_NUMBER;
    }
  }

  // The fault RapidJSON found at offset at.
  const char *fault(rapidjson::ParseErrorCode code, size_t at) const {
    using namespace rapidjson;
    switch (code) {
    case kParseErrorDocumentEmpty: return "not a JSON object";
    case kParseErrorObjectMissName:
      return at >= length ? "the text ends early" : "a string was expected";
    case kParseErrorObjectMissColon:
      return own() ? "a member has no value" : "an object member is not a name and a value";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return depth == 1 ? "the object is not closed"
             : own()    ? "\"txpk\" is not closed"
                        : "an object or array is not closed";
    case kParseErrorArrayMissCommaOrSquareBracket: return "an object or array is not closed";
    default: return valuefault(code, at);
    }
  }
};

} // namespace

TxpkFault parsetxpk(const char *json, size_t length, Txpk &out, const char *&why) {
  using namespace rapidjson;
  out = Txpk{};
  if (length > MAX_LENGTH) {
    why = "the text is longer than a datagram the gateway takes";
    return TxpkFault::malformed;
  }
  char copy[MAX_LENGTH + 1];
  memcpy(copy, json, length);
  copy[length] = '\0';
  InsituStringStream in(copy);
  Handler h(json, length, copy, out);
  Reader reader;
  const ParseResult result =
      reader.Parse<kParseInsituFlag | kParseStopWhenDoneFlag | kParseNumbersAsStringsFlag>(in, h);
  why = nullptr;
  if (result.IsError()) {
    why = result.Code() == kParseErrorTermination ? h.why : h.fault(result.Code(), result.Offset());
  } else {
    size_t at = in.Tell();
    while (at < length &&
           (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) {
      at++;
    }
    why = at != length ? "something follows the object" : !h.found ? "no \"txpk\" object" : nullptr;
  }
  if (why != nullptr) {
    return TxpkFault::malformed;
  }
  const unsigned seen = h.seen;
  if ((seen & TMMS) != 0) {
    why = "a class B time (\"tmms\"): the gateway has no GPS time";
    return TxpkFault::gps_unlocked;
  }
  if (h.fsk) {
    why = "FSK: the gateway sends LoRa only";
    return TxpkFault::malformed;
  }
  if ((seen & DATR_NUMBER) != 0) {
    why = "\"datr\" is a number, an FSK bit rate, for a LORA transmission";
    return TxpkFault::malformed;
  }
  const unsigned needed = FREQ | POWE | MODU | DATR | CODR | SIZE | DATA;
  if ((seen & needed) != needed) {
    why = "a member the gateway needs is missing (freq, powe, modu, datr, codr, size, data)";
    return TxpkFault::malformed;
  }
  if ((seen & IMME) == 0 || !out.imme) {
    if ((seen & TMST) == 0) {
      why = "neither \"imme\":true nor \"tmst\" says when to send";
      return TxpkFault::malformed;
    }
  }
  if (h.size != static_cast<long long>(out.size)) {
    why = "\"size\" is not the length of \"data\"";
    return TxpkFault::malformed;
  }
  why = "";
  return TxpkFault::none;
}
