// Property names and the paths that read a property's current value.

#include <string>
#include <unordered_map>

#include "camera/camera_control.h"
#include "core/text.h"

namespace {

// Keys must be lower case, because the lookup lower-cases the name before it searches. Several
// names may share one id: "zoom" and "lens_zoom_pos" both give 5, and three shutter names give 20.
const std::unordered_map<std::string, int32_t>& PropertyTable() {
  // Built once, thread-safe by the language's rules for function statics.
  static const std::unordered_map<std::string, int32_t> table = {
      {"exposure", 3},
      {"lens_focus_pos", 4},
      {"zoom", 5},
      {"lens_zoom_pos", 5},
      {"pan", 6},
      {"tilt", 7},
      {"iris", 8},
      {"roll", 9},
      {"brightness", 10},
      {"contrast", 11},
      {"saturation", 12},
      {"sharpness", 13},
      {"mwb", 14},
      {"white_balance", 14},
      {"gain", 15},
      {"iso", 16},
      {"backlightcompensation", 17},
      {"backlight_compensation", 17},
      {"hue", 18},
      {"gamma", 19},
      {"shutter_time", 20},
      {"shutter_speed", 20},
      {"shutter_angle", 20},
      {"shutter_operation", 21},
      {"sht_operation", 21},
      {"wb", 22},
      {"focus", 23},
      {"remain", 24},
      {"stream_status", 25},
  };
  return table;
}

}  // namespace

// The match ignores ASCII case, so "ISO" gives 16. An unknown name gives -1, which no table entry
// uses and for which GetQueryPath returns false.
int32_t CameraControl::PropertyIdFromName(const std::string& name) {
  const auto& table = PropertyTable();
  const auto found = table.find(ToLower(name));
  return found == table.end() ? -1 : found->second;
}

// Writes path only on success; on false the caller's string is unchanged, and QueryProperty then
// sends nothing.
bool CameraControl::GetQueryPath(int32_t propertyId, std::string& path) {
  const char* query = nullptr;
  switch (propertyId) {
    case 3: query = "/ctrl/get?k=exposure"; break;
    case 4: query = "/ctrl/get?k=lens_focus_pos"; break;
    case 5: query = "/ctrl/get?k=lens_zoom_pos"; break;
    // Pan and tilt share one request, so querying either id sends the same path.
    case 6:
    case 7: query = "/ctrl/pt?action=query&detail=y"; break;
    case 10: query = "/ctrl/get?k=brightness"; break;
    case 11: query = "/ctrl/get?k=contrast"; break;
    case 12: query = "/ctrl/get?k=saturation"; break;
    case 14: query = "/ctrl/get?k=mwb"; break;
    case 16: query = "/ctrl/get?k=iso"; break;
    case 20: query = "/ctrl/get?k=shutter_time"; break;
    case 21: query = "/ctrl/get?k=sht_operation"; break;
    case 22: query = "/ctrl/get?k=wb"; break;
    case 23: query = "/ctrl/get?k=focus"; break;
    // Also reached by ids that have a name but no query here, such as 9 (roll) and 13 (sharpness).
    default: return false;
  }
  path = query;
  return true;
}
