import itertools

import pytest

import zezoruzi

WEST = "arn:aws:lambda:us-west-2:123456789012:network-connector:vpc-1"


@pytest.mark.parametrize(
    "kwargs, posture",
    [
        ({}, "unsealed"),
        ({"egress": True}, "open"),
        ({"deny_egress": True}, "best-effort"),
        ({"connectors": [WEST]}, "unsealed"),
        ({"connectors": [WEST], "deny_egress": True}, "best-effort"),
        ({"connectors": [WEST] * 10, "region": zezoruzi.Region.us_west_2()}, "unsealed"),
    ],
)
def test_posture_of_the_options(kwargs, posture):
    assert zezoruzi.egress_posture_for(**kwargs) == posture


@pytest.mark.parametrize(
    "kwargs, start",
    [
        ({"egress": True, "deny_egress": True}, "egress and deny_egress ask for opposite things: "),
        ({"egress": True, "connectors": [WEST]}, "INTERNET_EGRESS cannot be combined"),
        ({"connectors": [WEST] * 11}, "egressNetworkConnectors has 11 network connectors"),
        ({"connectors": [WEST.replace("us-west-2", "US-WEST-2")]}, ""),
        ({"connectors": [WEST], "region": zezoruzi.Region.us_east_1()}, ""),
    ],
)
def test_refusals_are_the_launchs_own(kwargs, start):
    with pytest.raises(zezoruzi.InvalidArgError) as caught:
        zezoruzi.egress_posture_for(**kwargs)
    assert str(caught.value).startswith(start)


def test_no_option_is_sealed():
    for egress, deny, connectors in itertools.product([False, True], [False, True], [None, [], [WEST]]):
        try:
            posture = zezoruzi.egress_posture_for(egress, connectors, deny)
        except zezoruzi.InvalidArgError:
            continue
        assert posture != "sealed"


def test_wrong_types_name_the_argument():
    with pytest.raises(TypeError, match="egress"):
        zezoruzi.egress_posture_for(egress=1)
    with pytest.raises(TypeError, match="region"):
        zezoruzi.egress_posture_for(region="us-west-2")
    with pytest.raises(TypeError):
        zezoruzi.egress_posture_for(False, None, False, zezoruzi.Region.us_west_2())
