/*
 * Turns an Address into topic text and back. Build writes the labelled levels that the resource
 * type calls for through AppendComp, writes whole-value wildcards bare, and puts any global prefix
 * in front. Serialize and ToString both go through Build; they differ only in whether an empty
 * payload type is stored back as "j1". NewAddressFromString reads the '/'-split levels in order,
 * so what an "ad" level sets depends on whether an "sv" level came before it.
 * DetachGlobalPrefixFromTopic scans levels for "pt:" without parsing them.
 */
#include "tosk/address.h"

#include <vector>

namespace tosk {
namespace {

// prepComp: a bare wildcard value alone, otherwise label:value.
void AppendComp(std::string& out, std::string_view label, const std::string& value) {
  // The separator goes before every component but the first, so body never starts or ends with
  // '/'.
  if (!out.empty()) out += '/';
  // Only a one-character value counts, so "++" or "#1" keep their label.
  if (value.size() == 1 && (value[0] == '+' || value[0] == '#')) {
    out += value;
    return;
  }
  out += label;
  out += ':';
  out += value;
}

std::string Build(const Address& a, std::string_view payload_type) {
  std::string body;
  const std::string pt(payload_type);
  const std::string& rt = a.resource_type;
  const bool dev = rt == kResourceTypeDevice;
  const bool res = rt == kResourceTypeAdapter || rt == kResourceTypeApp || rt == kResourceTypeCloud;
  const bool disc = rt == kResourceTypeDiscovery;
  if (dev || res || disc) {
    AppendComp(body, "pt", pt);
    AppendComp(body, "mt", a.msg_type);
    AppendComp(body, "rt", a.resource_type);
  }
  if (dev || res) {
    AppendComp(body, "rn", a.resource_name);
    AppendComp(body, "ad", a.resource_address);
  }
  if (dev) {
    AppendComp(body, "sv", a.service_name);
    AppendComp(body, "ad", a.service_address);
  }
  // The prefix is joined even to an empty body, giving "site7/" for an unknown resource type.
  if (a.global_prefix.empty()) return body;
  return a.global_prefix + "/" + body;
}

// Empty pieces are kept: "a//b" gives three parts, and "" gives one empty part, which is how the
// parser reads the empty topic.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t p = s.find(sep);
    if (p == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
}

}  // namespace

std::string Address::Serialize() {
  // Stored before building, so the caller's record shows "j1" afterwards, even when Build writes
  // nothing.
  if (payload_type.empty()) payload_type = kPayloadTypeJson;
  return Build(*this, payload_type);
}

std::string Address::ToString() const {
  return Build(*this, payload_type.empty() ? kPayloadTypeJson : std::string_view(payload_type));
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address a;
  size_t index = 0;
  for (std::string_view level : Split(topic, '/')) {
    const size_t colon = level.find(':');
    if (colon == std::string_view::npos) {
      // Only the very first level may lack ':'. Labelled levels also bump index, so any later
      // unlabelled level fails, including empty levels and bare wildcards.
      if (index == 0) {
        a.global_prefix = std::string(level);
        ++index;
        continue;
      }
      return Fail(kErrIncorrectAddress);
    }
    // A second colon, as in "ad:1:2", fails the parse rather than becoming part of the value.
    if (level.find(':', colon + 1) != std::string_view::npos) {
      return Fail(kErrIncorrectAddress);
    }
    ++index;
    const std::string_view label = level.substr(0, colon);
    const std::string value(level.substr(colon + 1));
    if (label == "pt") {
      a.payload_type = value;
    } else if (label == "mt") {
      a.msg_type = value;
    } else if (label == "rt") {
      a.resource_type = value;
    } else if (label == "rn") {
      a.resource_name = value;
    } else if (label == "sv") {
      a.service_name = value;
    } else if (label == "ad") {
      // Decided when this level is read: an "ad" before any "sv" goes to resource_address, and a
      // repeated one overwrites it.
      if (!a.service_name.empty()) {
        a.service_address = value;
      } else {
        a.resource_address = value;
      }
    }
  }
  return a;
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  size_t start = 0;  // offset of the current level
  while (true) {
    const size_t slash = topic.find('/', start);
    const std::string_view level = topic.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Matched anywhere in the level, so "zpt:j1" also starts the rest.
    if (level.find("pt:") != std::string_view::npos) {
      const std::string prefix =
          start == 0 ? std::string() : std::string(topic.substr(0, start - 1));
      return {prefix, std::string(topic.substr(start))};
    }
    // When no level matches, both halves come back empty rather than the whole topic.
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace tosk
