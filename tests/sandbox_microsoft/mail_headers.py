"""Reads the address and subject headers of a MIME message with Python's email package, which
shares no code with the sandbox, so what it finds is what a mail client would show.

    python3 mail_headers.py <message-file>

Prints one JSON object: each of From, To, Cc, Bcc, Reply-To, Subject, Date and Message-ID as
decoded text (absent headers are left out).
"""

import email
import email.policy
import json
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.default)
    names = ["From", "To", "Cc", "Bcc", "Reply-To", "Subject", "Date", "Message-ID"]
    json.dump({n: str(message[n]) for n in names if message[n] is not None}, sys.stdout)


if __name__ == "__main__":
    main()
