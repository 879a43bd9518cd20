"""Takes a MIME message apart with Python's email package: a reader that shares no code with
ov-cli, so what it finds is what a mail client would find.

    python3 mime_parts.py <message-file>

Prints one JSON object: the message's media type, the defects the parser found anywhere, and
every leaf part with its media type, disposition, file name, transfer encoding and its decoded
content in hexadecimal.
"""

import email
import email.policy
import json
import sys


def defects(part):
    return [type(d).__name__ for d in part.defects]


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.default)
    found = defects(message)
    parts = []
    for part in message.walk():
        if part is not message:
            found += defects(part)
        if part.is_multipart():
            continue
        parts.append(
            {
                "contentType": part.get_content_type(),
                "disposition": part.get_content_disposition() or "",
                "filename": part.get_filename() or "",
                "transferEncoding": part.get("Content-Transfer-Encoding", ""),
                "hex": part.get_payload(decode=True).hex(),
            }
        )
    json.dump(
        {"contentType": message.get_content_type(), "defects": found, "parts": parts},
        sys.stdout,
    )


if __name__ == "__main__":
    main()
