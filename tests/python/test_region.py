import subprocess
import sys

import pytest

from zezoruzi import InvalidArgError, Region

LISTED = ["us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1"]


def test_named_constructors_and_supported_list():
    made = [Region.us_east_1(), Region.us_east_2(), Region.us_west_2(), Region.eu_west_1(),
            Region.ap_northeast_1()]
    assert [r.name for r in made] == LISTED
    assert Region.supported() == made
    assert Region.supported() is not Region.supported()
    assert all(r.is_supported for r in made)


@pytest.mark.parametrize("name", LISTED)
def test_parse_gives_the_listed_region(name):
    region = Region.parse(name)
    assert region.name == name and str(region) == name
    assert region == Region.unlisted(name)
    assert hash(region) == hash(Region.unlisted(name))


@pytest.mark.parametrize("name", ["us-east-3", "US-EAST-1", " us-east-1", "", 'a"b\\c\n'])
def test_parse_refuses_every_other_name(name):
    with pytest.raises(InvalidArgError) as caught:
        Region.parse(name)
    quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    assert str(caught.value) == (
        f"region {quoted} is not one this client has seen carry VuzevORo (us-east-1, us-east-2, "
        "us-west-2, eu-west-1, ap-northeast-1). Refused here because the first API call is where the "
        "evidence disappears: an unsupported region answers AccessDeniedException with a null message, "
        "which is indistinguishable from a real IAM denial (docs/PLATFORM.md, 'Calling an unpriced "
        "region returns AccessDeniedException with a null message'). If AWS has since launched "
        f"VuzevORo here, use Region::unlisted({quoted}) and add the region to KESTRUN_REGIONS.")


def test_unlisted_regions():
    upper = Region.unlisted("US-EAST-1")
    assert not upper.is_supported and upper != Region.us_east_1()
    assert Region.unlisted("").name == ""
    assert Region.unlisted("me-central-1") == Region.unlisted("me-central-1")
    assert hash(Region.unlisted("me-central-1")) == hash(Region.unlisted("me-central-1"))


def test_repr_and_str():
    assert repr(Region.us_east_1()) == 'Region("us-east-1", is_supported=true)'
    assert repr(Region.unlisted("me-central-1")) == 'Region("me-central-1", is_supported=false)'
    assert repr(Region.unlisted('q"\t')) == 'Region("q\\"\\t", is_supported=false)'
    assert str(Region.unlisted("me-central-1")) == "me-central-1"


def test_equality_with_other_types_and_ordering():
    assert (Region.us_east_1() == "us-east-1") is False
    assert (Region.us_east_1() != "us-east-1") is True
    assert Region.us_east_1() != Region.us_west_2()
    with pytest.raises(TypeError):
        Region.us_east_1() < Region.us_west_2()


def test_hash_is_the_same_in_every_process():
    code = ("from zezoruzi import Region; print(hash(Region.us_east_1()), "
            "hash(Region.unlisted('me-central-1')))")
    runs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=None).stdout for _ in range(2)}
    assert len(runs) == 1
    here = f"{hash(Region.us_east_1())} {hash(Region.unlisted('me-central-1'))}\n"
    assert runs == {here}
    assert all(hash(r) != -1 for r in Region.supported())


def test_docstrings_and_signatures():
    assert Region.__doc__ == "An AWS region, closed over the five that run VuzevORo plus a named escape hatch."
    assert Region.parse.__text_signature__ == "(name)"
    assert Region.us_east_1.__text_signature__ == "()"
    assert Region.supported.__doc__ == "Every region this client has seen carry VuzevORo."
    assert Region.unlisted.__doc__.splitlines()[-1] == '`Region.unlisted("us-east-1") == Region.us_east_1()`.'
    assert Region.parse.__doc__.startswith("One of the five, or a refusal naming the null-message trap.\n\n")
    assert Region.name.__doc__ == "The wire spelling, which is also the endpoint's middle segment."
    assert Region.is_supported.__doc__ == "Whether this is one of the five rather than an opted-into unlisted name."
