-- Test-only: answers an account's jingle-info query (google:jingleinfo) with
-- the STUN server and relay of the options test_jingleinfo_host,
-- test_jingleinfo_stun_port and test_jingleinfo_token.
local st = require "util.stanza";

local host = module:get_option_string("test_jingleinfo_host", "127.0.0.1");
local stun_port = module:get_option_string("test_jingleinfo_stun_port", "3478");
local token = module:get_option_string("test_jingleinfo_token", "");

module:hook("iq-get/bare/google:jingleinfo:query", function(event)
	local origin, stanza = event.origin, event.stanza;
	local reply = st.reply(stanza):tag("query", { xmlns = "google:jingleinfo" })
		:tag("stun"):tag("server", { host = host, udp = stun_port }):up():up()
		:tag("relay"):tag("token"):text(token):up()
		:tag("server", { host = host, udp = "19295" }):up():up();
	origin.send(reply);
	return true;
end);
