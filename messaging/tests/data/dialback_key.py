# The XEP-0220 dialback key, for comparison: secret receiving originating id.
import hashlib
import hmac
import sys

secret, receiving, originating, stream_id = sys.argv[1:5]
key = hashlib.sha256(secret.encode()).hexdigest().encode()
print(hmac.new(key, ("%s %s %s" % (receiving, originating, stream_id)).encode(), hashlib.sha256).hexdigest())
