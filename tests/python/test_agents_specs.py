"""AgentSpec, agent_constants and Bedrock bearer tokens: the pure surface of the agent layer. Tokens
are sent nowhere; each is decoded and its signature recomputed here with hmac and hashlib."""

import asyncio
import base64
import hashlib
import hmac
import math
import time
from urllib.parse import parse_qsl, quote

import pytest

import zezoruzi as z
from fakes.fixtures import LONG_TERM_KEY, SESSION_KEY, use_keys
from fakes.control_plane import DEFAULT_KEYS

PREFIX = "bedrock-api-key-"

# ---- AgentSpec --------------------------------------------------------------------------------


def test_specs_resolve_their_model_and_compare_by_stored_values():
    assert z.AgentSpec("codex").model == "global.openai.gpt-5.6-sol"
    assert z.AgentSpec("codex", model="").model == ""
    assert z.AgentSpec.claude_code() == z.AgentSpec("claude-code")
    assert z.AgentSpec.claude_code() != z.AgentSpec("claude-code", model="global.anthropic.claude-opus-5")
    assert z.AgentSpec.codex(cli_version="1") == z.AgentSpec("codex", cli_version="1")
    assert z.AgentSpec("codex") != "codex" and not (z.AgentSpec("codex") == "codex")
    with pytest.raises(TypeError):
        z.AgentSpec("codex") < z.AgentSpec("codex")
    with pytest.raises(TypeError):
        hash(z.AgentSpec("codex"))


@pytest.mark.parametrize("spec, text", [
    (z.AgentSpec.codex(cli_version="0.154.0"),
     'AgentSpec(agent="codex", model="global.openai.gpt-5.6-sol", cli_version=Some("0.154.0"))'),
    (z.AgentSpec("claude-code"),
     'AgentSpec(agent="claude-code", model="global.anthropic.claude-opus-5", cli_version=None)'),
    (z.AgentSpec("codex", model='a"b\\'), 'AgentSpec(agent="codex", model="a\\"b\\\\", cli_version=None)'),
])
def test_spec_reprs(spec, text):
    assert repr(spec) == text


@pytest.mark.parametrize("name", ["Claude-Code", " codex", "codex ", "", "gemini"])
def test_unknown_agents_are_refused_exactly(name):
    with pytest.raises(z.InvalidArgError) as e:
        z.AgentSpec(name)
    quoted = '"' + name + '"'
    assert str(e.value) == f"unknown agent {quoted}. An agent VM installs one or both of: claude-code, codex."


def test_spec_arguments_are_typed_and_attributes_read_only():
    with pytest.raises(TypeError, match="agent"):
        z.AgentSpec(1)
    with pytest.raises(TypeError, match="model"):
        z.AgentSpec("codex", model=3)
    with pytest.raises(TypeError):
        z.AgentSpec("codex", "model")  # keyword-only
    spec = z.AgentSpec("codex")
    with pytest.raises(AttributeError):
        spec.model = "x"
    assert spec.agent == "codex" and spec.cli_version is None
    assert spec.headless_command == (". /workspace/.agent-env && codex exec --skip-git-repo-check "
                                     "-s workspace-write -- '<TASK>'")
    assert z.AgentSpec.claude_code().headless_command == (
        ". /workspace/.agent-env && claude -p --allowedTools Bash,Read,Edit,Write,Grep,Glob -- '<TASK>'")


def test_text_signatures():
    assert str(__import__("inspect").signature(z.AgentSpec)) == "(agent, *, model=None, cli_version=None)"
    assert z.AgentSpec.codex.__text_signature__ == "(*, model=None, cli_version=None)"
    assert z.agent_constants.__text_signature__ == "()"
    assert z.mint_bedrock_token.__text_signature__ == "(region, *, ttl_seconds=None)"


def test_agent_constants():
    c = z.agent_constants()
    assert list(c) == ["uid", "gid", "workdir", "env_file", "codex_config_file", "marker_file", "default_memory_mib",
                       "default_prompt_timeout_sec", "max_token_lifetime_sec", "default_agents", "profiles"]
    assert c["uid"] == 1000 and type(c["uid"]) is int
    assert c["default_prompt_timeout_sec"] == 900.0 and type(c["default_prompt_timeout_sec"]) is float
    assert c["max_token_lifetime_sec"] == 43200.0 and c["default_agents"] == ["claude-code"]
    assert list(c["profiles"]) == ["claude-code", "codex"]
    assert c["profiles"]["codex"] == {"npm_package": "@openai/codex", "default_model": "global.openai.gpt-5.6-sol",
                                      "verified": "2026-09-10, us-east-1, @openai/codex 0.154.0, bedrock-runtime host"}
    assert z.agent_constants() is not c


# ---- Bearer tokens ----------------------------------------------------------------------------


def recompute(token: str, secret: str, region: str) -> dict:
    """Decodes the token, checks its shape and recomputes its SigV4 signature independently."""
    assert token.startswith(PREFIX)
    url = base64.b64decode(token[len(PREFIX):], validate=True).decode()
    assert url.endswith("&Version=1")
    url = url[: -len("&Version=1")]
    host, _, query = url.partition("/?")
    assert host == "bedrock.amazonaws.com"
    pairs = parse_qsl(query, keep_blank_values=True)
    names = [k for k, _ in pairs]
    expected = ["Action", "X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders"]
    params = dict(pairs)
    if "X-Amz-Security-Token" in params:
        expected.append("X-Amz-Security-Token")
    assert names == expected + ["X-Amz-Signature"]
    assert params["Action"] == "CallWithBearerToken" and params["X-Amz-SignedHeaders"] == "host"
    key_id, day, scope_region, service, terminal = params["X-Amz-Credential"].split("/")
    assert (scope_region, service, terminal) == (region, "bedrock", "aws4_request")
    signed = sorted((k, v) for k, v in pairs if k != "X-Amz-Signature")
    canonical_query = "&".join(f"{quote(k, safe='-_.~')}={quote(v, safe='-_.~')}" for k, v in signed)
    canonical = "\n".join(["POST", "/", canonical_query, "host:bedrock.amazonaws.com", "", "host",
                           hashlib.sha256(b"").hexdigest()])
    scope = f"{day}/{region}/bedrock/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", params["X-Amz-Date"], scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, region, "bedrock", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    assert hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest() == params["X-Amz-Signature"]
    params["key_id"] = key_id
    return params


def explicit(region=z.Region.us_east_1(), **kwargs):
    args = dict(access_key_id="AKIDEXAMPLE", secret_access_key="wJalr/secret", credentials_expires_at=time.time() + 7200)
    args.update(kwargs)
    return z.mint_bedrock_token_with_credentials(region, **args)


def test_explicit_credentials_token_recomputes_and_is_capped_by_their_expiry():
    expiry = time.time() + 600
    token = explicit(z.Region.eu_west_1(), session_token="FwoG/token+=", credentials_expires_at=expiry)
    params = recompute(token.expose(), "wJalr/secret", "eu-west-1")
    assert params["X-Amz-Expires"] == "43200" and params["X-Amz-Security-Token"] == "FwoG/token+="
    assert params["key_id"] == "AKIDEXAMPLE"
    assert token.expires_at == pytest.approx(expiry, abs=1e-6)
    assert token.region == z.Region.eu_west_1()
    assert repr(token) == f"BearerToken(<{len(token.expose())} bytes>, region=eu-west-1, expires_at={round(expiry)})"
    assert "secret" not in repr(token) and token.expose() not in repr(token)
    short = explicit(ttl_seconds=60)
    assert recompute(short.expose(), "wJalr/secret", "us-east-1")["X-Amz-Expires"] == "60"
    assert short.expires_at == pytest.approx(time.time() + 60, abs=5)


@pytest.mark.parametrize("kwargs, kind, text", [
    (dict(ttl_seconds=43200.5), z.InvalidArgError, "lives between 1 and 43200 seconds (12 hours); 43200 seconds "),
    (dict(ttl_seconds=0.5), z.InvalidArgError, "; 0 seconds was asked for"),
    (dict(ttl_seconds=0), z.InvalidArgError, "; 0 seconds was asked for"),
    (dict(ttl_seconds=-1.0), z.InvalidArgError, "-1.0 seconds is not a duration"),
    (dict(ttl_seconds=math.nan), z.InvalidArgError, "is not a duration"),
    (dict(credentials_expires_at=1.0), z.InvalidArgError, "AWS signing credentials have expired; obtain a fresh"),
    (dict(credentials_expires_at=-5.0), z.InvalidArgError, "-5.0 seconds is not a duration"),
    (dict(credentials_expires_at=1e19), z.InvalidArgError, "credential expiry is out of range"),
    (dict(access_key_id=""), z.InvalidArgError, "explicit AWS signing credentials must not be empty"),
    (dict(secret_access_key=""), z.InvalidArgError, "explicit AWS signing credentials must not be empty"),
    # The order: the expiry conversion first, then the lifetime conversion, then the empty keys.
    (dict(credentials_expires_at=-1.0, ttl_seconds=-2.0), z.InvalidArgError, "-1.0 seconds"),
    (dict(ttl_seconds=-2.0, access_key_id=""), z.InvalidArgError, "-2.0 seconds"),
    (dict(access_key_id="", ttl_seconds=50000.0), z.InvalidArgError, "must not be empty"),
])
def test_explicit_mint_refusals_in_order(kwargs, kind, text):
    with pytest.raises(kind) as e:
        explicit(**kwargs)
    assert text in str(e.value)
    assert "wJalr" not in str(e.value)


def test_a_region_that_is_not_a_host_label_is_refused():
    with pytest.raises(z.InvalidArgError, match="cannot be part of a host name"):
        explicit(z.Region.unlisted("evil.example/x"))


def test_lifetime_boundaries_accepted():
    assert recompute(explicit(ttl_seconds=1).expose(), "wJalr/secret", "us-east-1")["X-Amz-Expires"] == "1"
    assert recompute(explicit(ttl_seconds=43200,
                              credentials_expires_at=time.time() + 90000).expose(),
                     "wJalr/secret", "us-east-1")["X-Amz-Expires"] == "43200"


def test_bearer_token_has_no_constructor_and_is_typed():
    with pytest.raises(TypeError):
        z.BearerToken()
    with pytest.raises(TypeError, match="access_key_id"):
        z.mint_bedrock_token_with_credentials(z.Region.us_east_1(), access_key_id=1, secret_access_key="s",
                                              credentials_expires_at=1.0)


def test_chain_mint_uses_the_environment_keys(aws_isolated, monkeypatch):
    use_keys(monkeypatch, SESSION_KEY)
    known = DEFAULT_KEYS[SESSION_KEY]
    before = time.time()
    token = z.mint_bedrock_token(z.Region.us_west_2(), ttl_seconds=120)
    params = recompute(token.expose(), known.secret, "us-west-2")
    assert params["key_id"] == SESSION_KEY and params["X-Amz-Security-Token"] == known.session_token
    assert before + 119 <= token.expires_at <= time.time() + 121
    other = z.mint_bedrock_token(z.Region.us_west_2())
    assert recompute(other.expose(), known.secret, "us-west-2")["X-Amz-Expires"] == "43200"


def test_chain_mint_awaited(aws_isolated, monkeypatch):
    use_keys(monkeypatch, LONG_TERM_KEY)
    token = asyncio.run(z.mint_bedrock_token_async(z.Region.us_east_1(), ttl_seconds=30))
    recompute(token.expose(), DEFAULT_KEYS[LONG_TERM_KEY].secret, "us-east-1")
    coro = z.mint_bedrock_token_async(z.Region.us_east_1(), ttl_seconds="x")
    with pytest.raises(TypeError, match="ttl_seconds"):
        asyncio.run(coro)


def test_chain_mint_refusal_order(aws_isolated, monkeypatch):
    # The lifetime conversion comes before the chain; the range check after it.
    with pytest.raises(z.InvalidArgError, match="is not a duration"):
        z.mint_bedrock_token(z.Region.us_east_1(), ttl_seconds=-1.0)
    with pytest.raises(z.CredentialsError) as e:
        z.mint_bedrock_token(z.Region.us_east_1(), ttl_seconds=99999.0)
    assert str(e.value).startswith("no credentials provider resolved, so no Bedrock token can be minted.")
    use_keys(monkeypatch, LONG_TERM_KEY)
    with pytest.raises(z.InvalidArgError, match="99999 seconds was asked for"):
        z.mint_bedrock_token(z.Region.us_east_1(), ttl_seconds=99999.0)


def test_two_mints_at_different_seconds_differ():
    first = explicit()
    time.sleep(1.05)
    assert explicit().expose() != first.expose()
