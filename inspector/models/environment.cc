/*
 * Builds the discovery result and converts between interpreters and JSON. Writing goes from the
 * environments down to each interpreter and location, and members come out in the order they are
 * assigned. Reading covers a single interpreter and stops at the first member that cannot be
 * decoded.
 */
#include "inspector/models/environment.h"

#include <utility>

namespace inspector::models {

Environments NewEnvironments(std::vector<InterpreterRef> interpreters) {
  Environments e;
  e.interpreters = std::move(interpreters);
  return e;
}

nlohmann::ordered_json ToJson(const Interpreter& i) {
  nlohmann::ordered_json j;
  j["type"] = i.type;
  j["executable"] = i.executable;
  j["root_executable"] = i.root_executable;
  // The chain and the name are written only when they hold something, so the reader has to accept
  // their absence and give back empty values.
  if (!i.resolution_chain.empty()) j["resolution_chain"] = i.resolution_chain;
  j["version"] = i.version;
  j["source"] = i.source;
  if (!i.name.empty()) j["name"] = i.name;
  return j;
}

nlohmann::ordered_json ToJson(const Environments& e) {
  nlohmann::ordered_json j;
  // Assigned before the loop so that a result without interpreters prints [] instead of lacking
  // the member.
  j["interpreters"] = nlohmann::ordered_json::array();
  for (const InterpreterRef& i : e.interpreters) {
    // An empty reference keeps its slot as null, so array positions still match the vector.
    j["interpreters"].push_back(i ? ToJson(*i) : nlohmann::ordered_json(nullptr));
  }
  if (!e.locations.empty()) {
    j["locations"] = nlohmann::ordered_json::array();
    for (const pkgaudit::Location& l : e.locations) j["locations"].push_back(pkgaudit::ToJson(l));
  }
  return j;
}

base::Result<Interpreter> InterpreterFromJson(const base::json::Json& j) {
  using base::json::DecodeMember;
  using base::json::DecodeString;
  RETURN_IF_ERROR(base::json::ExpectObject(j, "interpreter"));
  Interpreter i;
  ASSIGN_OR_RETURN(i.type, DecodeMember(j, "type", "type", DecodeString));
  ASSIGN_OR_RETURN(i.executable, DecodeMember(j, "executable", "executable", DecodeString));
  ASSIGN_OR_RETURN(i.root_executable, DecodeMember(j, "root_executable", "root_executable", DecodeString));
  ASSIGN_OR_RETURN(i.resolution_chain,
                   DecodeMember(j, "resolution_chain", "resolution_chain", base::json::DecodeStringList));
  ASSIGN_OR_RETURN(i.version, DecodeMember(j, "version", "version", DecodeString));
  ASSIGN_OR_RETURN(i.source, DecodeMember(j, "source", "source", DecodeString));
  ASSIGN_OR_RETURN(i.name, DecodeMember(j, "name", "name", DecodeString));
  return i;
}

}  // namespace inspector::models
