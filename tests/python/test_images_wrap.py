"""wrap_dockerfile: the task text, `USER root` when needed, then the ridivo stanza; every refusal in order."""
import pytest

from zezoruzi import InvalidArgError, wrap_dockerfile


def stanza(port=9000, workdir=None):
    lines = ["COPY ridivo /ridivo", "RUN chmod 0755 /ridivo"]
    if workdir:
        lines += [f"RUN mkdir -p {workdir}", f"WORKDIR {workdir}"]
    lines += [f"ENV RIDIVO_PORT={port}", "ENV RIDIVO_LOG=info", f"EXPOSE {port}", "ENTRYPOINT []", 'CMD ["/ridivo"]']
    return "".join(line + "\n" for line in lines)


NO_FROM = ("the task Dockerfile has no FROM, so there is no image to append the ridivo stanza to and no base image "
           "to pair with it. Wrap the Dockerfile the task builds from, or pass `FROM <image>` for a task that names "
           "only an image.")


def heredoc(term):
    return (f'the task Dockerfile ends inside a heredoc that is never terminated (no line "{term}" closes it), so '
            "every line appended after it — the whole ridivo stanza — would become the heredoc's body. The image "
            "would build with no daemon in it and fail as a run-hook timeout. Terminate the heredoc.")


def continuation(shown):
    return ("the task Dockerfile's last instruction ends with a line continuation (" + shown + "), so the first "
            "line appended after it — the ridivo stanza's `COPY ridivo /ridivo` — would be joined into that "
            "instruction instead of running. The image would build with no daemon in it and fail as a run-hook "
            "timeout. Finish the instruction, or drop the trailing " + shown + ".")


KEEPALIVE = ("the Dockerfile sets ENV RIDIVO_SSE_KEEPALIVE_SECS=60 but this client treats a stream as dead after 60s "
             "of silence. The keepalive must be shorter: the daemon sends nothing between events except that "
             "keepalive, so an interval of 60s makes a healthy stream look dead, and every attach reconnects until "
             "it gives up. The error it raises then reports the client's own 60s as though it were the keepalive "
             "interval, so it names neither the Dockerfile nor 60. Leave the variable unset for the daemon's 15s "
             "default, or keep it under 60.")
PORT_ZERO = ("port is 0, under the PortNumber minimum of 1 (service model 2025-09-09). Port 0 means 'let the "
             "kernel choose' to a listener and is not a port the platform can forward to — a proxy token minted for "
             "it authorizes nothing, and an image whose hooks block names it has no reachable hook endpoint. Name "
             "the port the daemon actually listens on (9000 by default).")


def workdir_refusal(quoted, raw):
    return (f"the workdir {quoted} is not one absolute path. The stanza writes it as `RUN mkdir -p {raw}` and "
            f"`WORKDIR {raw}`: a relative path resolves against whatever WORKDIR the task left, whitespace splits "
            "the mkdir into several directories, and a line break writes an instruction nobody reviewed. Pass an "
            "absolute path such as /workspace.")


INHERIT = ("inherit_workdir was requested but the task Dockerfile sets no WORKDIR and no workdir option was given, "
           "so there is nothing to inherit: every exec with no cwd would run in `/`, and every relative path in it "
           "would resolve there. Pass a workdir, or set WORKDIR in the task Dockerfile.")

# (task, keywords, the result's tail after the task text, or the refusal)
CASES = [
    ("FROM x", {}, "\n" + stanza()),
    ("FROM x\n", {}, stanza()),
    ("FROM x\nUSER app:app\n", {}, "USER root\n" + stanza()),
    ("FROM x\nUSER app\nUSER root:root\n", {}, stanza()),
    ("FROM x\nUSER 0\n", {}, stanza()),
    ("FROM x\nUSER 0:0\n", {}, stanza()),
    ("FROM x\nuser nobody\n", {}, "USER root\n" + stanza()),
    ("FROM x\nRUN <<EOF\necho hi\nEOF\n", {}, stanza()),
    ("FROM x\nRUN <<-EOF\n\techo hi\n\t\tEOF\n", {}, stanza()),
    ("FROM x\nRUN <<-EOF\n  EOF\n", {}, heredoc("EOF")),
    ("FROM x\nRUN <<EOF\n\tEOF\n", {}, heredoc("EOF")),
    ('FROM x\nRUN cat <<"END"\nUSER app\nEND\n', {}, stanza()),
    ("FROM x\nRUN cat <<'END'\nEND\n", {}, stanza()),
    ("FROM x\nRUN cat <<'123'\n", {}, stanza()),
    ("FROM x\nRUN cat <<<here\n", {}, stanza()),
    ("FROM x\nRUN cat x<<EOF\n", {}, stanza()),
    ("FROM x\nCOPY <<A <<B /dst\na\nA\nb\nB\n", {}, stanza()),
    ("FROM x\nCOPY <<A <<B /dst\na\nA\n", {}, heredoc("B")),
    ("FROM x\nRUN echo \\\n  <<EOF\nEOF\n", {}, stanza()),
    ("FROM x\nRUN echo \\\n", {}, continuation("'\\\\'")),
    ("FROM x\nRUN echo \\\n# comment inside\n\n", {}, continuation("'\\\\'")),
    ("# escape=`\nFROM x\nRUN echo `\n", {}, continuation("'`'")),
    ("# syntax=docker/dockerfile:1\n# Escape = `\nFROM x\nRUN echo \\\n", {}, stanza()),
    ("#escape=`\nFROM x\nRUN echo `\n  done\n", {}, stanza()),
    ("# a comment\n# escape=`\nFROM x\nRUN echo `\n", {}, stanza()),
    ("FROM x\n# escape=`\nRUN echo \\\n", {}, continuation("'\\\\'")),
    ("FROM x\nENV RIDIVO_SSE_KEEPALIVE_SECS=60\n", {}, KEEPALIVE),
    ("FROM x\nENV RIDIVO_SSE_KEEPALIVE_SECS=59\n", {}, stanza()),
    ("FROM x\n", {"port": 0}, PORT_ZERO),
    ("FROM x\n", {"port": 8080}, stanza(8080)),
    ("FROM x\n", {"workdir": "/srv/app"}, stanza(workdir="/srv/app")),
    ("FROM x\n", {"workdir": ""}, stanza()),
    ("FROM x\n", {"workdir": "srv"}, workdir_refusal('"srv"', "srv")),
    ("FROM x\n", {"workdir": "/a b"}, workdir_refusal('"/a b"', "/a b")),
    ("FROM x\n", {"workdir": "/a\nRUN x"}, workdir_refusal('"/a\\nRUN x"', "/a\nRUN x")),
    ("FROM x\n", {"workdir": "/a\u0085"}, workdir_refusal('"/a\\u{85}"', "/a\u0085")),
    ("FROM x\n", {"inherit_workdir": True}, INHERIT),
    ("FROM x\nWORKDIR\n", {"inherit_workdir": True}, INHERIT),
    ("FROM x\nworkdir /w\n", {"inherit_workdir": True}, stanza()),
    ("FROM x\n", {"inherit_workdir": True, "workdir": "/w"}, stanza(workdir="/w")),
    ("RUN true\n", {}, NO_FROM),
    ("FROM --platform=linux/arm64\n", {}, NO_FROM),
    # Refusals come in order: the heredoc before the continuation, the keepalive, the port and the workdir.
    ("FROM x\nENV RIDIVO_SSE_KEEPALIVE_SECS=90\nRUN <<EOF\n", {"port": 0, "workdir": "w"}, heredoc("EOF")),
    ("FROM x\nENV RIDIVO_SSE_KEEPALIVE_SECS=60\nRUN a \\", {"port": 0}, continuation("'\\\\'")),
    ("FROM x\nENV RIDIVO_SSE_KEEPALIVE_SECS=60\n", {"port": 0, "workdir": "w"}, KEEPALIVE),
    ("FROM x\n", {"port": 0, "workdir": "w"}, PORT_ZERO),
    ("FROM x\n", {"workdir": "w", "inherit_workdir": True}, workdir_refusal('"w"', "w")),
]


@pytest.mark.parametrize("task,keywords,expected", CASES)
def test_wrap_dockerfile(task, keywords, expected):
    if expected.startswith(("COPY", "USER", "\n")):
        assert wrap_dockerfile(task, **keywords) == task + expected
    else:
        with pytest.raises(InvalidArgError) as caught:
            wrap_dockerfile(task, **keywords)
        assert str(caught.value) == expected


def test_argument_types():
    with pytest.raises(TypeError):
        wrap_dockerfile(b"FROM x")
    with pytest.raises(TypeError):
        wrap_dockerfile("FROM x", 9000)
    with pytest.raises(OverflowError):
        wrap_dockerfile("FROM x", port=70000)
    assert wrap_dockerfile("FROM x", port=None, workdir=None).endswith("EXPOSE 9000\nENTRYPOINT []\nCMD [\"/ridivo\"]\n")
