// A developer's first mongosh session on the dev store, run by mongosh_test.cpp as
// `mongosh --quiet --norc URI/shellcheck mongosh_session.js`. Throws (and so exits
// non-zero) at the first result that differs from what MongoDB answers.
function check(label, got, want) {
  const g = EJSON.stringify(got), w = EJSON.stringify(want);
  if (g !== w) throw new Error(`${label}: got ${g}, want ${w}`);
}

const txns = db.transactions;
txns.insertMany([
  {_id: 't1', header: {txnId: 't1', txnType: 'pay'}, processed: false},
  {_id: 't2', header: {txnId: 't2', txnType: 'mint'}, processed: true},
  {_id: 't3', header: {txnId: 't3', txnType: 'pay'}, processed: false},
]);
check('dotted projection', txns.find({}, {'header.txnId': 1, _id: 0}).sort({_id: 1}).toArray(),
      [{header: {txnId: 't1'}}, {header: {txnId: 't2'}}, {header: {txnId: 't3'}}]);
check('group by type', txns.aggregate([{$group: {_id: '$header.txnType', n: {$sum: 1}}}, {$sort: {_id: 1}}]).toArray(),
      [{_id: 'mint', n: 1}, {_id: 'pay', n: 2}]);
check('distinct', txns.distinct('header.txnType').sort(), ['mint', 'pay']);
check('findOneAndUpdate', txns.findOneAndUpdate({_id: 't1'}, {$set: {processed: true}}, {returnDocument: 'after'}),
      {_id: 't1', header: {txnId: 't1', txnType: 'pay'}, processed: true});
check('stored', txns.countDocuments({processed: true}), 2);
// What Compass reads to list databases and describe a collection, through the same driver.
check('connectionStatus', db.adminCommand({connectionStatus: 1, showPrivileges: true}).authInfo.authenticatedUsers, []);
check('hostInfo', typeof db.adminCommand({hostInfo: 1}).system.hostname, 'string');
check('dbStats', db.stats().objects, Long(3));
check('$collStats', txns.aggregate([{$collStats: {storageStats: {}}}]).toArray()[0].storageStats.count, Long(3));
check('findOneAndReplace', txns.findOneAndReplace({_id: 't3'}, {edited: true}, {returnDocument: 'after'}),
      {_id: 't3', edited: true});
print('mongosh session passed');
