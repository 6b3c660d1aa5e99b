#pragma once
// What a node row shows beside the plain texts: the region flag of a name, the protocol badge of a
// type and the look of a latency figure. Pure look-ups over tables; the flag cache loads each flag
// image once per process. UI thread only (the cache is not locked).
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace orvane {

struct RegionKeywords {
  const char* code;
  std::vector<std::string_view> keywords;  // lower case, UTF-8
};

// Region codes with their keywords, in the order they are tried: the first row with a keyword
// contained in the lower-cased name wins.
extern const std::array<RegionKeywords, 30> REGION_KEYWORDS;

// The region code of a node name, or "unknown".
QString region_code(const QString& name);

// The flag of a name's region (assets/flags/{code}.png under the resource directory, else
// unknown.png there), scaled to exactly width × height; empty when neither file loads. Cached per
// region and size, failures included.
QPixmap flag_pixmap(const QString& name, int width = 26, int height = 18);
QIcon flag_icon(const QString& name, int width = 26, int height = 18);

struct ProtoBadge {
  QString label;
  QColor background;
  QColor text;
};

// The capsule of a node type: the known protocols by table, anything else its upper-cased type
// cut to 8 characters ("?" when empty) on grey.
ProtoBadge proto_badge(const QString& type);

struct LatencyLook {
  QString label;
  QColor color;
  bool bold = false;
};

// The whole milliseconds in a node's `latency`, or nothing when absent, empty or unreadable.
std::optional<long long> latency_value(const Json& latency);
// "—" for no value or 0, "超时" for a negative value, "{ms} ms" in green / orange / red otherwise.
LatencyLook latency_look(std::optional<long long> value);

}  // namespace orvane
