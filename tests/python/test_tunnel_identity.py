"""TunnelIdentity: built from the two base64 texts a launch hands out, strict about them, and
never showing the host seed."""

import base64

import pytest

import zezoruzi
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SEED = bytes(range(1, 33))
KEY = X25519PrivateKey.from_private_bytes(bytes(range(101, 133))).public_key().public_bytes(Encoding.Raw,
                                                                                           PublicFormat.Raw)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def test_getters_answer_the_texts_it_was_built_from_and_the_repr_hides_the_seed():
    identity = zezoruzi.TunnelIdentity(b64(SEED), vm_public_key=b64(KEY))
    assert (identity.host_seed, identity.vm_public_key) == (b64(SEED), b64(KEY))
    assert repr(identity) == f"TunnelIdentity(vm_public_key={b64(KEY)}, host_seed=<redacted>)"
    assert b64(SEED) not in repr(identity)


def test_equality_by_value_unordered_and_unhashable():
    a = zezoruzi.TunnelIdentity(b64(SEED), b64(KEY))
    assert a == zezoruzi.TunnelIdentity(b64(SEED), b64(KEY))
    assert a != zezoruzi.TunnelIdentity(b64(SEED), b64(SEED))
    assert a != b64(KEY) and not (a == b64(SEED))
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < a  # noqa: B015


@pytest.mark.parametrize("seed, key, text", [
    (b64(bytes(32)), b64(KEY), "all zero"),
    (b64(bytes(range(1, 17))), b64(KEY), "16"),
    (b64(SEED).rstrip("="), b64(KEY), "base64"),
    (b64(SEED), "not*base64", "base64"),
    (b64(SEED), b64(KEY[:31]), "the stored VM public key is 31 bytes, and an x25519 public key is exactly 32"),
])
def test_refusals(seed, key, text):
    with pytest.raises(zezoruzi.InvalidArgError, match=text):
        zezoruzi.TunnelIdentity(seed, key)


def test_arguments_must_be_text():
    with pytest.raises(TypeError, match="vm_public_key"):
        zezoruzi.TunnelIdentity(b64(SEED), KEY)
    with pytest.raises(TypeError):
        zezoruzi.TunnelIdentity(b64(SEED))
    with pytest.raises(AttributeError):
        zezoruzi.TunnelIdentity(b64(SEED), b64(KEY)).host_seed = b64(SEED)
