// Request bodies and the envelope writer.
//
// The writer is our own rather than nlohmann's dump: the server's peers
// expect <, > and & escaped, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD (paths are bytes, and a package list must never fail to
// encode because of one odd file name) and numbers in the shortest form.
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "rpc/rpc.h"

namespace rpc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t ValidRuneLength(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *rune = (char32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t{c} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t{c} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 |
                 (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

// The ASCII bytes that are written as they are.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainBytes kPlain;

bool PlainByte(unsigned char c) { return kPlain.plain[c]; }

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) ++run;
    out->append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          // Other controls, and the characters HTML would read as markup.
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t n = ValidRuneLength(s, i, &rune);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

// Shortest round-trip text; plain notation unless the magnitude is below
// 1e-6 or at least 1e21, then an exponent without leading zeros ("1e-7").
base::Error AppendFloat(std::string* out, double v) {
  if (std::isnan(v)) return base::Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return base::Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return base::Error::New("json: unable to format number");
  std::string text(buf, end);
  if (exp) {
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out->append(text);
  return base::Error();
}

base::Error AppendValue(std::string* out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out->append("null"); return base::Error();
    case Json::value_t::boolean: out->append(v.get<bool>() ? "true" : "false"); return base::Error();
    case Json::value_t::number_integer: out->append(std::to_string(v.get<int64_t>())); return base::Error();
    case Json::value_t::number_unsigned: out->append(std::to_string(v.get<uint64_t>())); return base::Error();
    case Json::value_t::number_float: return AppendFloat(out, v.get<double>());
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return base::Error();
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out->push_back(',');
        first = false;
        RETURN_IF_ERROR(AppendValue(out, e));
      }
      out->push_back(']');
      return base::Error();
    }
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        AppendString(out, it.key());
        out->push_back(':');
        RETURN_IF_ERROR(AppendValue(out, it.value()));
      }
      out->push_back('}');
      return base::Error();
    }
    default: return base::Error::New("json: unsupported type: " + std::string(v.type_name()));
  }
}

// ---- Bodies, written straight to text: a package list is thousands of
// members, and a tree built only to be printed would cost more than the call.

void Member(std::string* out, const char* key, std::string_view value) {
  out->append(key);
  AppendString(out, value);
}

void MemberIfNotEmpty(std::string* out, const char* key, std::string_view value) {
  if (!value.empty()) Member(out, key, value);
}

void Bool(std::string* out, const char* key, bool value) {
  out->append(key);
  out->append(value ? "true" : "false");
}

template <class T>
void List(std::string* out, const char* key, const std::vector<T>& list, void (*write)(std::string*, const T&)) {
  out->append(key);
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(',');
    write(out, list[i]);
  }
  out->push_back(']');
}

template <class T>
void ListOrNull(std::string* out, const char* key, const std::optional<std::vector<T>>& list,
                void (*write)(std::string*, const T&)) {
  if (list) {
    List(out, key, *list, write);
  } else {
    out->append(key);
    out->append("null");
  }
}

void WritePackage(std::string* out, const PackageScanPackage& v) {
  Member(out, "{\"name\":", v.name);
  Member(out, ",\"version\":", v.version);
  if (v.modified) Member(out, ",\"modified\":", *v.modified);
  out->push_back('}');
}

void WriteLocation(std::string* out, const PackageScanLocation& v) {
  Member(out, "{\"location\":", v.location);
  Member(out, ",\"language\":", v.language);
  out->append(",\"owner_uid\":");
  out->append(v.owner_uid ? std::to_string(*v.owner_uid) : "null");
  MemberIfNotEmpty(out, ",\"language_version\":", v.language_version);
  Bool(out, ",\"shared\":", v.shared);
  MemberIfNotEmpty(out, ",\"mount_type\":", v.mount_type);
  MemberIfNotEmpty(out, ",\"mount_source\":", v.mount_source);
  MemberIfNotEmpty(out, ",\"mount_point\":", v.mount_point);
  ListOrNull(out, ",\"packages\":", v.packages, WritePackage);
  out->push_back('}');
}

void WriteScan(std::string* out, const PackageScanRequestBody& v) {
  Member(out, "{\"session\":", v.session);
  MemberIfNotEmpty(out, ",\"image\":", v.image);
  MemberIfNotEmpty(out, ",\"host\":", v.host);
  Member(out, ",\"phase\":", v.phase);
  Member(out, ",\"scan_time\":", v.scan_time);
  ListOrNull(out, ",\"locations\":", v.locations, WriteLocation);
  out->push_back('}');
}

void WriteClaimLocation(std::string* out, const PackageScanClaimLocation& v) {
  Member(out, "{\"location\":", v.location);
  Bool(out, ",\"shared\":", v.shared);
  MemberIfNotEmpty(out, ",\"mount_type\":", v.mount_type);
  MemberIfNotEmpty(out, ",\"mount_source\":", v.mount_source);
  MemberIfNotEmpty(out, ",\"mount_point\":", v.mount_point);
  out->push_back('}');
}

void WriteClaim(std::string* out, const PackageScanClaimRequestBody& v) {
  Member(out, "{\"session\":", v.session);
  MemberIfNotEmpty(out, ",\"image\":", v.image);
  MemberIfNotEmpty(out, ",\"host\":", v.host);
  Member(out, ",\"phase\":", v.phase);
  List(out, ",\"locations\":", v.locations, WriteClaimLocation);
  out->push_back('}');
}

void WriteAuditFile(std::string* out, const UserDefinedAuditDetails& v) {
  Member(out, "{\"file_name\":", v.file_name);
  Member(out, ",\"file_contents\":", v.file_contents);
  out->push_back('}');
}

base::Error WriteAudit(std::string* out, const AuditDetailsRequestBody& v) {
  Member(out, "{\"audited_job_id\":", v.audited_job_id);
  out->append(",\"environment_summary\":");
  RETURN_IF_ERROR(AppendValue(out, v.environment_summary));
  ListOrNull(out, ",\"user_defined_audit_details\":", v.user_defined_audit_details, WriteAuditFile);
  out->push_back('}');
  return base::Error();
}

template <class T>
std::string Text(const T& v, void (*write)(std::string*, const T&)) {
  std::string out;
  write(&out, v);
  return out;
}

// A little over the encoded size of a scan body, so that it is written into
// one buffer without regrowing.
size_t EstimateSize(const PackageScanRequestBody& v) {
  size_t n = 256 + v.session.size() + v.image.size() + v.host.size() + v.phase.size() + v.scan_time.size();
  if (!v.locations) return n;
  for (const PackageScanLocation& l : *v.locations) {
    n += 256 + l.location.size() + l.language.size() + l.language_version.size() + l.mount_type.size() +
         l.mount_source.size() + l.mount_point.size();
    if (!l.packages) continue;
    for (const PackageScanPackage& p : *l.packages) {
      n += 48 + p.name.size() + p.version.size() + (p.modified ? p.modified->size() : 0);
    }
  }
  return n + n / 8;
}

void BeginEnvelope(std::string* out, const std::string& method) {
  out->append("{\"method\":");
  AppendString(out, method);
}

}  // namespace

std::string EncodeJSON(const UserDefinedAuditDetails& v) { return Text(v, WriteAuditFile); }
std::string EncodeJSON(const PackageScanPackage& v) { return Text(v, WritePackage); }
std::string EncodeJSON(const PackageScanLocation& v) { return Text(v, WriteLocation); }
std::string EncodeJSON(const PackageScanRequestBody& v) {
  std::string out;
  out.reserve(EstimateSize(v));
  WriteScan(&out, v);
  return out;
}
std::string EncodeJSON(const PackageScanClaimLocation& v) { return Text(v, WriteClaimLocation); }
std::string EncodeJSON(const PackageScanClaimRequestBody& v) { return Text(v, WriteClaim); }

base::Result<std::string> EncodeJSON(const AuditDetailsRequestBody& v) {
  std::string out;
  RETURN_IF_ERROR(WriteAudit(&out, v));
  return out;
}

std::string ScanEnvelope(const std::string& method, const PackageScanRequestBody& v) {
  std::string out;
  out.reserve(EstimateSize(v) + method.size() + 32);
  BeginEnvelope(&out, method);
  out.append(",\"params\":[");
  WriteScan(&out, v);
  out.append("]}\n");
  return out;
}

std::string EnvelopeWithParams(const std::string& method, std::string_view params) {
  std::string out;
  out.reserve(params.size() + method.size() + 32);
  BeginEnvelope(&out, method);
  if (!params.empty()) {
    out.append(",\"params\":[");
    out.append(params);
    out.push_back(']');
  }
  out.append("}\n");
  return out;
}

base::Result<std::string> EncodeEnvelope(const std::string& method, const std::vector<Json>& params,
                                         const std::map<std::string, Json>& kwparams) {
  std::string out;
  BeginEnvelope(&out, method);
  if (!params.empty()) {
    out.append(",\"params\":[");
    for (size_t i = 0; i < params.size(); ++i) {
      if (i > 0) out.push_back(',');
      RETURN_IF_ERROR(AppendValue(&out, params[i]));
    }
    out.push_back(']');
  }
  if (!kwparams.empty()) {
    // std::map orders its keys byte by byte, which is the order required.
    out.append(",\"kwparams\":{");
    bool first = true;
    for (const auto& [key, value] : kwparams) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(&out, key);
      out.push_back(':');
      RETURN_IF_ERROR(AppendValue(&out, value));
    }
    out.push_back('}');
  }
  out.append("}\n");
  return out;
}

}  // namespace rpc
