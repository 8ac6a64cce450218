-- Sample capture file-name script of the nemra-synth plug-in
-- (save.audio.filename_script).
--
-- When capture is on, get_file_name() names the file of each SPEAK. It sees
-- the request's parameters as string globals, as the adjustment script does
-- (Channel_Id, voice_name, VSP_<name>, ...). The file is
--   <save.audio.basedir>/<result>.<save.audio.format>
-- so the result has no suffix; it may hold subfolders (made as needed) but
-- must not be absolute nor contain a ".." component (that SPEAK is then
-- synthesized without capture). No function or an empty result: no capture.
function get_file_name()
  local channel = (Channel_Id or "channel"):gsub("[^%w@._-]", "_")
  return os.date("%Y%m%d") .. "/" .. channel .. "-" .. os.date("%H%M%S")
end
