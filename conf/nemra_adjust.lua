-- Sample adjustment script of the nemra-synth plug-in (tts.params.adjust_script).
--
-- For every SPEAK the plug-in runs this script once in a fresh Lua state and
-- then calls its functions, without arguments, in this order: get_property,
-- get_codepage, get_speed, get_pitch, get_volume. Before the script runs, the
-- request's parameters are set as string globals: each header under its name
-- lower-cased with every '-' turned into '_' (Voice-Name: voice_name,
-- Prosody-Rate: prosody_rate), each Vendor-Specific-Parameters pair as
-- VSP_<name>, and the channel's identifier as Channel_Id. A global the request
-- did not carry is nil.
--
-- Each function returns a string (a number is taken as its text). A missing
-- function, a Lua error or an empty result is logged as a warning
-- ("=> get_speed:..."), and the setting is left out as described below.

-- START "config"."property" (a string; "" when this fails).
function get_property()
  return VSP_property or voice_name or "default"
end

-- The character set of the SPEAK text, which is converted to UTF-8 before it
-- goes into START "text". A name containing "utf-8" (lower case) passes the
-- text on unchanged; any other name goes to iconv ("gbk", "UTF-8"); an empty
-- result means the server's locale (ASCII only in the C locale). A text that
-- does not convert is sent empty.
function get_codepage()
  return VSP_codepage or "utf-8"
end

-- START "config"."speed", "pitch", "volume": JSON integers, the leading
-- decimal number of the result ("60%" gives 60, "fast" gives 0). An empty
-- result leaves the member of tts.params.default as it is (absent when the
-- default has none). Which ranges the service accepts is the service's own.
function get_speed()
  return VSP_speed or "50"
end

function get_pitch()
  return VSP_pitch or "50"
end

function get_volume()
  return VSP_volume or "50"
end
