#!/usr/bin/python3
"""The peer of the worker timing: google-auth's AuthorizedSession (on requests) doing the same
GETs in one process. The first GET fetches the token and opens the connection and is not timed;
then <count> GETs are timed. Prints "<wall s> <cpu s>" of the timed part.
  google_auth_session.py <key-file> <ca-file> <event-url> <count>"""
import sys
import time

from google.auth.transport.requests import AuthorizedSession
from google.oauth2 import service_account

CALENDAR_SCOPE = "https://www.googleapis.com/auth/calendar"


def fetch(session, url):
    answer = session.get(url)
    if answer.status_code != 200 or '"id":"e1"' not in answer.text:
        sys.exit("the GET did not fetch the event: %d %s" % (answer.status_code, answer.text))


def main():
    key_file, ca_file, url, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    credentials = service_account.Credentials.from_service_account_file(
        key_file, scopes=[CALENDAR_SCOPE])
    session = AuthorizedSession(credentials)
    session.verify = ca_file
    fetch(session, url)
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        fetch(session, url)
    print("%.6f %.6f" % (time.perf_counter() - wall, time.process_time() - cpu))


if __name__ == "__main__":
    main()
