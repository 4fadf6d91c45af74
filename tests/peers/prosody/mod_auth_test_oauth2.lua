-- Test-only authentication for prosody: offers the SASL mechanism "X-OAUTH2"
-- (the message is "\0" account "\0" access token) and accepts one fixed token,
-- the option test_oauth2_token. Every account exists; no password road.
local new_sasl = require "util.sasl".new;
local register_mechanism = require "util.sasl".registerMechanism;
local nodeprep = require "util.encodings".stringprep.nodeprep;
local jid_split = require "util.jid".split;

local expected_token = module:get_option_string("test_oauth2_token");
assert(expected_token and expected_token ~= "", "test_oauth2_token is required");

local function x_oauth2(self, message)
	if not message then return "failure", "malformed-request"; end
	local _, account, token = message:match("^([^%z]*)%z([^%z]+)%z([^%z]+)$");
	if not account then return "failure", "malformed-request"; end
	local node, host = jid_split(account);
	if not node then node, host = account, self.realm; end
	node = nodeprep(node);
	if not node or host ~= self.realm then return "failure", "not-authorized"; end
	self.username = node;
	if self.profile.oauth2_token(self, node, token) then return "success"; end
	return "failure", "not-authorized";
end
register_mechanism("X-OAUTH2", { "oauth2_token" }, x_oauth2);

local provider = {};
function provider.test_password() return nil, "Password based auth not supported."; end
function provider.get_password() return nil, "Password not available."; end
function provider.set_password() return nil, "Password based auth not supported."; end
function provider.user_exists() return true; end
function provider.create_user() return nil, "Account creation not supported."; end
function provider.users() return next, {}, nil; end
function provider.get_sasl_handler()
	return new_sasl(module.host, {
		oauth2_token = function(_, _, token) return token == expected_token; end;
	});
end

module:provides("auth", provider);
