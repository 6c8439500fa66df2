/*
 * Ties each fuzz target's name to its check function and to the words its inputs are built from,
 * in one table that lives until the program ends. Targets() gives the whole table to a caller that
 * walks it, and FindTarget() picks one entry by name. Both hand out views into that same table, so
 * the caller owns and frees nothing.
 */
#include <vector>

#include "testing/fuzz/properties.h"

namespace varnel::fuzz {

std::span<const Target> Targets() {
  // Each with the words its inputs are made of: keys, types and kinds.
  static const std::vector<Target> targets = {
      {"json", CheckJson, Words("\\u2028 \\ud800\\udc00 1E+2 -0.0 1e-400 \\/ \\b\\f\\n\\r\\t \xe2\x80\xa8")},
      {"frame", CheckFrame,
       Words(
           "type id thread_id user_id data welcome terminal open_to_others company_device notify hello state "
           "folders turn_received response event machine_id providers env args binary provider account lent "
           "notifies op cols rows agents accounts running ran_on repos error not_found")},
      {"event", CheckEvent,
       Words(
           "kind at session_id model mode text tool_id tool input output ok limits cost_usd usage models "
           "capabilities context plan_limits plan_extras compact more parent task tasks fallback always app "
           "utilization resets_at input_tokens categories percent turn_done tool_call text_delta")},
      {"shell", CheckShellLine,
       Words("id kind data error secret probe addr pid version hello stop welcome status notify screens args "
             "focused if_idle shell line phase paused working waiting badge hub title body path tag width")},
      {"settings", CheckSettings,
       Words(
           "hub_url machine_id user_id machine_name token_in_file folders port notifications_off window x y "
           "width height screen_mark accounts own open_with devices_offer_written email name")},
      {"chiefpkg", CheckChiefPackage,
       Words(
           "manifest.json conversation/ conversation/projects/-p/a.jsonl ustar PaxHeader path= size= "
           "linkpath= version from_os from_home from_dir provider session_id 0000600 00000000000 ../ // \\")},
      {"session", CheckSession,
       Words(
           "type user assistant custom-title ai-title customTitle aiTitle isSidechain isMeta isCompactSummary "
           "cwd timestamp message content text tool_use tool_result tool_use_id is_error input id name "
           "response_item session_meta turn_context payload role function_call function_call_output "
           "custom_tool_call custom_tool_call_output call_id arguments output input_text output_text "
           "2026-12-27T10:00:00.123Z \\u00e9 \xc3")},
  };
  return targets;
}

// The name must match whole and in case: "chiefpkg" is found, "chief" gives null.
const Target* FindTarget(std::string_view name) {
  for (const Target& t : Targets()) {
    // t is a reference, so this is the address of the table's own entry, good after the loop.
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace varnel::fuzz
