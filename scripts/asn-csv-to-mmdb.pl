#!/usr/bin/perl
# Turns ip-location-db's AS ranges (start,end,number,"organisation" a row,
# IPv4 and IPv6) into one MaxMind DB file with the keys the checker reads:
# autonomous_system_number and autonomous_system_organization.
#   asn-csv-to-mmdb.pl OUT.mmdb asn-ipv4.csv asn-ipv6.csv
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (
  autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 28, database_type => 'ip-location-db-asn',
  languages => ['en'],
  description => { en => 'AS numbers: Route Views, NRO and DB-IP (CC BY 4.0) via ip-location-db' },
  map_key_type_callback => sub { $types{ $_[0] } },
  merge_strategy => 'none');

my $out = shift @ARGV or die "usage: $0 OUT.mmdb CSV...\n";
my $rows = 0;
for my $csv (@ARGV) {
  open my $in, '<:encoding(UTF-8)', $csv or die "$csv: $!\n";
  while (my $line = <$in>) {
    $line =~ s/\r?\n\z//;
    my ($start, $end, $asn, $org) = $line =~ /^([0-9A-Fa-f.:]+),([0-9A-Fa-f.:]+),(\d+),(.*)\z/
      or next;
    if ($org =~ /^"(.*)"\z/) { ($org = $1) =~ s/""/"/g; }
    $tree->insert_range($start, $end,
      { autonomous_system_number => $asn + 0, autonomous_system_organization => $org });
    ++$rows;
  }
  close $in;
}
die "no AS ranges read\n" if $rows == 0;
open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";
