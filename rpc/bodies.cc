// Request bodies and the envelope writer, over the JSON text writer of base
// (not nlohmann's dump: the server's peers expect the escaping and number
// forms described there).
#include <string>

#include "base/json_writer.h"
#include "rpc/rpc.h"

namespace rpc {
namespace {

void AppendString(std::string* out, std::string_view s) { base::json::AppendString(*out, s); }

// Unlike the typed writers below, an arbitrary JSON value can fail to encode, so callers have to
// pass this error on.
base::Error AppendValue(std::string* out, const Json& v) { return base::json::AppendValue(*out, v); }

// ---- Bodies, written straight to text: a package list is thousands of
// members, and a tree built only to be printed would cost more than the call.

void Member(std::string* out, const char* key, std::string_view value) {
  // The key goes out verbatim and carries its own punctuation: the opening brace or comma, the
  // quotes and the colon. Only the value is escaped, so keys must be literals that need no
  // escaping. For example, the key ,"version": with the value 1.0 gives ,"version":"1.0".
  out->append(key);
  AppendString(out, value);
}

void MemberIfNotEmpty(std::string* out, const char* key, std::string_view value) {
  // An empty value drops the whole member. This must not be used for the first member of an
  // object, whose key brings the opening brace.
  if (!value.empty()) Member(out, key, value);
}

void Bool(std::string* out, const char* key, bool value) {
  out->append(key);
  out->append(value ? "true" : "false");
}

// The callback writes one complete value; the commas between values are added here. An empty list
// gives [].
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

// Keeps an absent list apart from an empty one: the first is written as null, the second as [].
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
  // Presence decides here, not content: a modified value that is set but empty is still written,
  // as "".
  if (v.modified) Member(out, ",\"modified\":", *v.modified);
  out->push_back('}');
}

void WriteLocation(std::string* out, const PackageScanLocation& v) {
  Member(out, "{\"location\":", v.location);
  Member(out, ",\"language\":", v.language);
  out->append(",\"owner_uid\":");
  // An unknown owner is written as null and the member stays in place, so it cannot be confused
  // with uid 0.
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
  // This list is not optional, so a claim without locations sends [] and never null.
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
  // On failure the text so far stays in out, cut off after the key. The caller must throw it away,
  // as EncodeJSON does by returning the error.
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
  // The constants allow for keys and punctuation. A package with all three members needs 38 fixed
  // characters and a comma, within the 48 counted for it below.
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
  // The extra eighth leaves room for escaped characters. A low estimate costs only a reallocation,
  // since the string still grows as needed.
  return n + n / 8;
}

void BeginEnvelope(std::string* out, const std::string& method) {
  // Leaves the object open after the method, so that each caller can add its members and must
  // write the closing brace.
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
  // The fixed text around method and body takes 26 characters, so 32 is enough.
  out.reserve(EstimateSize(v) + method.size() + 32);
  BeginEnvelope(&out, method);
  out.append(",\"params\":[");
  // The body becomes the single element of the params array.
  WriteScan(&out, v);
  out.append("]}\n");
  return out;
}

std::string EnvelopeWithParams(const std::string& method, std::string_view params) {
  std::string out;
  out.reserve(params.size() + method.size() + 32);
  BeginEnvelope(&out, method);
  // The text must already be encoded JSON, with commas between several values, because it is
  // inserted unchanged. If it is empty the params member is left out altogether.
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
      // A value that cannot be encoded ends the call with its error; the half-written envelope is
      // local and is never returned.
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
