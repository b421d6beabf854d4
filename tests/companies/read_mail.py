#!/usr/bin/python3
"""Reads one stored message with Python's email package and prints its To, Subject and text
body as JSON, line ends as single line feeds, so a test compares what a mail program shows."""
import email
import email.policy
import json
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
body = message.get_content().replace("\r\n", "\n")
print(json.dumps({"to": str(message["to"]), "subject": str(message["subject"]),
                  "content_type": message.get_content_type(), "body": body}))
