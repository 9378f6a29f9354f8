// A strict reader of the one JSON text the gateway takes from the network: the PULL_RESP's
// {"txpk":{...}}. It reads the members the gateway uses by the protocol's rules and skips any
// other member whole, whatever its value, with a bound on nesting. Nothing is allocated.

#include "txpk.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"

namespace {

constexpr int MAX_DEPTH = 16;
// The longest string the gateway reads: 255 bytes in Base64 with padding.
constexpr size_t MAX_TEXT = 340;

struct Reader {
  const char *at;
  const char *end;
  const char *why = nullptr;

  bool fail(const char *what) {
    if (why == nullptr) {
      why = what;
    }
    return false;
  }
  // A fault said better by the member than by the value's own reader.
  bool refail(const char *what) {
    why = what;
    return false;
  }
  void blanks() {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) {
      at++;
    }
  }
  bool take(char c) {
    blanks();
    if (at < end && *at == c) {
      at++;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    blanks();
    return at < end && *at == c;
  }
  bool word(const char *w) {
    const size_t n = strlen(w);
    if (static_cast<size_t>(end - at) >= n && memcmp(at, w, n) == 0) {
      at += n;
      return true;
    }
    return false;
  }
};

int hexdigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A JSON string, its escapes resolved. Into text (at most room - 1 characters and a NUL) where
// text is given; a string that does not fit, or an escape for a character beyond ASCII in it,
// fails. Without text the string is checked and skipped.
bool string(Reader &r, char *text, size_t room) {
  r.blanks();
  if (r.at >= r.end) {
    return r.fail("the text ends early");
  }
  if (*r.at != '"') {
    return r.fail("a string was expected");
  }
  r.at++;
  size_t n = 0;
  for (;;) {
    if (r.at >= r.end) {
      return r.fail("a string is not closed");
    }
    auto c = static_cast<unsigned char>(*r.at++);
    if (c == '"') {
      break;
    }
    if (c < 0x20) {
      return r.fail("a control character in a string");
    }
    if (c == '\\') {
      if (r.at >= r.end) {
        return r.fail("a string is not closed");
      }
      const char e = *r.at++;
      static const char plain[] = "\"\\/bfnrt";
      static const char means[] = "\"\\/\b\f\n\r\t";
      const char *found = e != '\0' ? strchr(plain, e) : nullptr;
      if (found != nullptr) {
        c = static_cast<unsigned char>(means[found - plain]);
      } else if (e == 'u') {
        unsigned code = 0;
        for (int i = 0; i < 4; i++) {
          const int d = r.at < r.end ? hexdigit(*r.at++) : -1;
          if (d < 0) {
            return r.fail("a \\u escape without four hex digits");
          }
          code = code << 4 | static_cast<unsigned>(d);
        }
        if (text != nullptr && (code == 0 || code > 0x7F)) {
          return r.fail("a text the gateway reads holds a character beyond ASCII");
        }
        c = static_cast<unsigned char>(code & 0x7F);
      } else {
        return r.fail("an unknown escape in a string");
      }
    }
    if (text != nullptr) {
      if (n + 1 >= room) {
        return r.fail("a text is longer than the gateway takes");
      }
      text[n++] = static_cast<char>(c);
    }
  }
  if (text != nullptr) {
    text[n] = '\0';
  }
  return true;
}

// A JSON number by the grammar, copied out for the C library to read; integer: no fraction or
// exponent.
bool number(Reader &r, char (&text)[32], bool integer) {
  r.blanks();
  const char *start = r.at;
  const auto digits = [&r] {
    const char *from = r.at;
    while (r.at < r.end && *r.at >= '0' && *r.at <= '9') {
      r.at++;
    }
    return r.at - from;
  };
  if (r.at < r.end && *r.at == '-') {
    r.at++;
  }
  const char *first = r.at;
  const auto whole = digits();
  if (whole == 0 || (whole > 1 && *first == '0')) {
    return r.fail("a number is not written as JSON writes one");
  }
  bool fraction = false;
  if (r.at < r.end && *r.at == '.') {
    r.at++;
    fraction = true;
    if (digits() == 0) {
      return r.fail("a number is not written as JSON writes one");
    }
  }
  if (r.at < r.end && (*r.at == 'e' || *r.at == 'E')) {
    r.at++;
    fraction = true;
    if (r.at < r.end && (*r.at == '+' || *r.at == '-')) {
      r.at++;
    }
    if (digits() == 0) {
      return r.fail("a number is not written as JSON writes one");
    }
  }
  if (integer && fraction) {
    return r.fail("a whole number was expected");
  }
  const auto length = static_cast<size_t>(r.at - start);
  if (length >= sizeof text) {
    return r.fail("a number is too long");
  }
  memcpy(text, start, length);
  text[length] = '\0';
  return true;
}

bool integer(Reader &r, long long low, long long high, long long &value) {
  char text[32];
  if (!number(r, text, true)) {
    return false;
  }
  errno = 0;
  value = strtoll(text, nullptr, 10);
  if (errno != 0 || value < low || value > high) {
    return r.fail("a whole number is out of its range");
  }
  return true;
}

bool boolean(Reader &r, bool &value) {
  r.blanks();
  if (r.word("true")) {
    value = true;
    return true;
  }
  if (r.word("false")) {
    value = false;
    return true;
  }
  return r.fail("true or false was expected");
}

// Any JSON value, checked and skipped.
bool skip(Reader &r, int depth) {
  if (depth > MAX_DEPTH) {
    return r.fail("values are nested too deep");
  }
  r.blanks();
  if (r.at >= r.end) {
    return r.fail("a value was expected");
  }
  const char c = *r.at;
  if (c == '"') {
    return string(r, nullptr, 0);
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    r.at++;
    if (r.take(close)) {
      return true;
    }
    do {
      if (c == '{' && (!string(r, nullptr, 0) || !r.take(':'))) {
        return r.fail("an object member is not a name and a value");
      }
      if (!skip(r, depth + 1)) {
        return false;
      }
    } while (r.take(','));
    return r.take(close) || r.fail("an object or array is not closed");
  }
  if (r.word("true") || r.word("false") || r.word("null")) {
    return true;
  }
  char text[32];
  return number(r, text, false);
}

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

bool member(Reader &r, const char *name, Txpk &out, unsigned &seen, long long &size, bool &fsk) {
  struct Name {
    const char *text;
    Member bit;
  };
  static const Name names[] = {{"imme", IMME}, {"tmst", TMST}, {"freq", FREQ}, {"rfch", RFCH},
                               {"powe", POWE}, {"modu", MODU}, {"datr", DATR}, {"codr", CODR},
                               {"ipol", IPOL}, {"prea", PREA}, {"size", SIZE}, {"data", DATA},
                               {"ncrc", NCRC}, {"tmms", TMMS}};
  unsigned bit = 0;
  for (const Name &n : names) {
    if (strcmp(n.text, name) == 0) {
      bit = n.bit;
    }
  }
  if (bit == 0) {
    return skip(r, 1);
  }
  if ((seen & bit) != 0) {
    return r.fail("a member is given twice");
  }
  seen |= bit;
  long long n = 0;
  char text[MAX_TEXT + 1];
  switch (bit) {
  case IMME: return boolean(r, out.imme);
  case IPOL: return boolean(r, out.ipol);
  case NCRC: {
    bool nocrc = false;
    if (!boolean(r, nocrc)) {
      return false;
    }
    out.crc = !nocrc;
    return true;
  }
  case TMST:
    if (!integer(r, 0, 4294967295LL, n)) {
      return false;
    }
    out.tmst = static_cast<uint32_t>(n);
    return true;
  case TMMS: return skip(r, 1);
  case RFCH:
    return integer(r, 0, 0, n) || r.refail("\"rfch\" is not 0, the gateway's one radio chain");
  case POWE:
    if (!integer(r, -128, 127, n)) {
      return false;
    }
    out.powe = static_cast<int>(n);
    return true;
  case PREA:
    if (!integer(r, 6, 65535, n)) {
      return r.refail("\"prea\" is not a preamble of 6 to 65535 symbols");
    }
    out.prea = static_cast<unsigned>(n);
    return true;
  case SIZE: return integer(r, 0, 255, size);
  case FREQ: {
    char digits[32];
    if (!number(r, digits, false)) {
      return false;
    }
    const double mhz = strtod(digits, nullptr);
    if (!(mhz >= 1 && mhz <= 4294)) {
      return r.fail("\"freq\" is not a frequency in MHz");
    }
    out.freq = static_cast<uint32_t>(std::llround(mhz * 1e6));
    return true;
  }
  case MODU:
    if (!string(r, text, sizeof text)) {
      return false;
    }
    fsk = strcmp(text, "FSK") == 0;
    return fsk || strcmp(text, "LORA") == 0 || r.fail("\"modu\" is neither LORA nor FSK");
  case DATR:
    // FSK gives its rate as a number; LoRa as SFnBWm.
    if (r.peek('"')) {
      return (string(r, text, sizeof text) && datarate(text, out.sf, out.bw)) ||
             r.fail("\"datr\" is not SF7 to SF12 at BW125, BW250 or BW500");
    }
    seen |= DATR_NUMBER;
    return skip(r, 1);
  case CODR:
    if (!string(r, text, sizeof text)) {
      return false;
    }
    if (strlen(text) == 3 && text[0] == '4' && text[1] == '/' && text[2] >= '5' && text[2] <= '8') {
      out.cr = text[2] - '0';
      return true;
    }
    return r.fail("\"codr\" is not 4/5 to 4/8");
  case DATA:
    if (!string(r, text, sizeof text)) {
      return r.fail("\"data\" is not Base64 of at most 255 bytes");
    }
    return payload(text, out) || r.fail("\"data\" is not Base64 of at most 255 bytes");
  default: return r.fail("an unknown member");
  }
}

// The members of an object, { already taken: each of a name the gateway could read is given to
// take, which reads its value; one of a longer name is skipped whole. closed names the object in
// the fault of a missing }.
template <typename Take> bool members(Reader &r, int depth, const char *closed, Take take) {
  if (r.take('}')) {
    return true;
  }
  do {
    char name[16];
    const char *before = r.at;
    if (!string(r, name, sizeof name)) {
      r.why = nullptr;
      r.at = before;
      if (!(string(r, nullptr, 0) && r.take(':') && skip(r, depth))) {
        return false;
      }
      continue;
    }
    if (!(r.take(':') || r.fail("a member has no value")) || !take(name)) {
      return false;
    }
  } while (r.take(','));
  return r.take('}') || r.fail(closed);
}

} // namespace

TxpkFault parsetxpk(const char *json, size_t length, Txpk &out, const char *&why) {
  out = Txpk{};
  Reader r{json, json + length};
  unsigned seen = 0;
  long long size = -1;
  bool fsk = false;
  bool found = false;
  const auto txpk = [&](const char *name) { return member(r, name, out, seen, size, fsk); };
  const auto top = [&](const char *name) {
    if (strcmp(name, "txpk") != 0) {
      return skip(r, 1);
    }
    if (found) {
      return r.fail("\"txpk\" is given twice");
    }
    found = true;
    return (r.take('{') || r.fail("\"txpk\" is not an object")) &&
           members(r, 2, "\"txpk\" is not closed", txpk);
  };
  bool ok = (r.take('{') || r.fail("not a JSON object")) &&
            members(r, 1, "the object is not closed", top);
  r.blanks();
  if (ok && r.at != r.end) {
    ok = r.fail("something follows the object");
  }
  if (ok && !found) {
    ok = r.fail("no \"txpk\" object");
  }
  if (!ok) {
    why = r.why != nullptr ? r.why : "not JSON";
    return TxpkFault::malformed;
  }
  if ((seen & TMMS) != 0) {
    why = "a class B time (\"tmms\"): the gateway has no GPS time";
    return TxpkFault::gps_unlocked;
  }
  if (fsk) {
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
  if (size != static_cast<long long>(out.size)) {
    why = "\"size\" is not the length of \"data\"";
    return TxpkFault::malformed;
  }
  why = "";
  return TxpkFault::none;
}
