# The comparison of the request channel's round trip benchmark: a
# one-method interface that answers a 40-byte payload with 24 bytes.
@0xc7a1f0e2b3d49586;

interface Echo {
  echo @0 (payload :Data) -> (payload :Data);
}
